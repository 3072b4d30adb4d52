// SPDX-License-Identifier: BSD-3-Clause
// Cue sheet reader: one pass over the lines, each keyword read by its row of the keyword table
// and checked against the state of the track and file it belongs to, so that every refusal can
// name the line at fault. The second step, cue_disc_tracks, cuts the BIN files into tracks and
// checks every length against the file before it takes a byte.
#include "support/cue_sheet.h"

#include <cctype>
#include <cstdio>
#include <utility>

namespace testimg {

namespace {

// Turns cue sheet text into a CueSheet and then, with the bytes of the BIN files, into CdTrack
// records. parse_cue_sheet feeds numbered lines to read_line, whose handlers share one ReadState
// holding the sheet so far and the progress of the open file and track. What only a later line can
// reveal, such as a missing INDEX 01 or a FILE with no track, is checked when the next TRACK or
// FILE arrives or the text ends. cue_disc_tracks must get a sheet that passed these checks,
// because it subtracts index times unsigned and relies on their order.
constexpr std::uint32_t SECONDS_PER_MINUTE = 60;
constexpr std::size_t MAX_MINUTE_DIGITS = 3;
constexpr std::size_t SECOND_DIGITS = 2;
constexpr std::size_t FRAME_DIGITS = 2;
constexpr std::size_t MAX_TRACK_DIGITS = 2;
constexpr int MAX_TRACK_NUMBER = 99;
constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";
constexpr char FILE_TYPE_BINARY[] = "BINARY";

// Being noreturn, it lets callers go on to use the value they have just checked without an else
// branch.
[[noreturn]] void refuse(int line, const std::string& why) {
    throw CueError("line " + std::to_string(line) + ": " + why);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Empty text counts as no number, so the conversions that follow a successful check never see an
// empty string.
bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    return true;
}

// Works on its own copy, so the caller keeps the sheet's spelling for error messages. The cast is
// needed because toupper is undefined for negative char values.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The words of a line; a word in double quotes may hold blanks and loses its quotes.
std::vector<std::string> split_words(const std::string& line, int number) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (is_blank(line[i])) {
            ++i;
            continue;
        }
        // A quote has this meaning only at the start of a word; inside a bare word it is an
        // ordinary character. FILE "a b.bin" BINARY gives the three words FILE, a b.bin and
        // BINARY.
        if (line[i] == '"') {
            const std::size_t close = line.find('"', i + 1);
            if (close == std::string::npos) refuse(number, "a quoted name has no closing quote");
            if (close + 1 < line.size() && !is_blank(line[close + 1]))
                refuse(number, "no blank after a quoted name");
            words.push_back(line.substr(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        std::size_t end = i;
        while (end < line.size() && !is_blank(line[end])) ++end;
        words.push_back(line.substr(i, end - i));
        i = end;
    }
    return words;
}

// mm:ss:ff as a count of frames.
std::uint32_t parse_time(const std::string& text, int line) {
    const std::size_t first = text.find(':');
    // With no first colon the second is set to npos as well, so the one test below covers both
    // missing colons. A third colon would land in the frames part and fail the digit check.
    const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) refuse(line, "not a time mm:ss:ff: \"" + text + "\"");
    const std::string minutes = text.substr(0, first);
    const std::string seconds = text.substr(first + 1, second - first - 1);
    const std::string frames = text.substr(second + 1);
    // The digit counts are checked before stoul runs, so it can neither throw nor overflow.
    if (!all_digits(minutes) || minutes.size() > MAX_MINUTE_DIGITS || !all_digits(seconds) ||
        seconds.size() != SECOND_DIGITS || !all_digits(frames) || frames.size() != FRAME_DIGITS)
        refuse(line, "not a time mm:ss:ff: \"" + text + "\"");
    const auto m = static_cast<std::uint32_t>(std::stoul(minutes));
    const auto s = static_cast<std::uint32_t>(std::stoul(seconds));
    const auto f = static_cast<std::uint32_t>(std::stoul(frames));
    if (s >= SECONDS_PER_MINUTE || f >= CUE_FRAMES_PER_SECOND)
        refuse(line, "seconds or frames out of range in \"" + text + "\"");
    // 00:02:10 gives (0 * 60 + 2) * 75 + 10 = 160. The largest time accepted, 999:59:74, gives
    // 4499999, well within 32 bits.
    return (m * SECONDS_PER_MINUTE + s) * CUE_FRAMES_PER_SECOND + f;
}

// A track or index number: one or two digits.
int parse_number(const std::string& text, int line, const char* what) {
    // Two digits at most keep stoi in the range 0 to 99; "1" and "01" both read as 1.
    if (!all_digits(text) || text.size() > MAX_TRACK_DIGITS)
        refuse(line, std::string("not a ") + what + " number: \"" + text + "\"");
    return std::stoi(text);
}

// The count includes the keyword itself, and handlers call this before they index into the words.
void expect_words(const std::vector<std::string>& words, std::size_t count, int line,
                  const char* form) {
    if (words.size() != count) refuse(line, std::string("expected ") + form);
}

using Words = std::vector<std::string>;

// What the reader knows between lines.
struct ReadState {
    CueSheet sheet;
    // Kept because a FILE without tracks is noticed only at a later line, while the message has to
    // name this one.
    int file_line = 0;
    // While true, the last entry of sheet.tracks belongs to the current file. While false, the
    // flags of the current track are left over from an earlier file and mean nothing.
    bool file_has_track = false;
    std::optional<std::uint32_t> previous_index1;  // of the previous track in this file
    // The current track's progress.
    int track_line = 0;
    // Separate flags are needed because a time of 00:00:00 is a valid value and cannot stand for
    // "not given".
    bool pregap_seen = false, index1_seen = false, postgap_seen = false;
};

// The reference points into the tracks vector and holds only until the next TRACK line appends to
// it.
CueTrack& current_track(ReadState& state, const std::string& keyword, int line) {
    if (!state.file_has_track) refuse(line, keyword + " outside a TRACK");
    return state.sheet.tracks.back();
}

// Does nothing while the file has no track, which is what makes it callable at the first TRACK of
// a file.
void end_track(const ReadState& state) {
    if (state.file_has_track && !state.index1_seen)
        refuse(state.track_line,
               "track " + std::to_string(state.sheet.tracks.back().number) + " has no INDEX 01");
}

// The test for an empty file list lets the first FILE line through, and also a sheet without FILE
// lines, which parse_cue_sheet refuses afterwards.
void end_file(const ReadState& state) {
    end_track(state);
    if (!state.sheet.files.empty() && !state.file_has_track)
        refuse(state.file_line, "FILE \"" + state.sheet.files.back() + "\" holds no track");
}

void read_file(ReadState& state, const Words& words, int line) {
    expect_words(words, 3, line, "FILE \"name\" BINARY");
    if (upper(words[2]) != FILE_TYPE_BINARY)
        refuse(line, "file type " + words[2] + ": only BINARY files are read");
    // The previous file must be closed before the new name is pushed and the flags are cleared,
    // since end_file reads both.
    end_file(state);
    state.sheet.files.push_back(words[1]);
    state.file_line = line;
    state.file_has_track = false;
    // Without a previous INDEX 01, check_start demands that the next track begin at frame 0 of the
    // new file.
    state.previous_index1.reset();
}

void read_track(ReadState& state, const Words& words, int line) {
    expect_words(words, 3, line, "TRACK nn MODE");
    if (state.sheet.files.empty()) refuse(line, "TRACK before any FILE");
    end_track(state);
    // Taken after end_track has made sure that INDEX 01 was given, and before the new track
    // becomes the last entry.
    if (state.file_has_track) state.previous_index1 = state.sheet.tracks.back().index1;
    const int number = parse_number(words[1], line, "track");
    // Counts the tracks of the whole sheet, so numbering continues across FILE lines.
    const int expected = static_cast<int>(state.sheet.tracks.size()) + 1;
    if (number != expected || number > MAX_TRACK_NUMBER)
        refuse(line, "TRACK " + words[1] + " where track " + std::to_string(expected) +
                         " comes next; tracks are numbered 1, 2, 3, ... up to 99");
    CueTrack track;
    track.number = number;
    track.type = find_cue_mode(upper(words[2]));
    if (track.type == nullptr) refuse(line, "no track mode " + words[2]);
    // Cannot wrap below zero, as a TRACK before any FILE was refused above.
    track.file = state.sheet.files.size() - 1;
    state.sheet.tracks.push_back(track);
    state.file_has_track = true;
    state.track_line = line;
    state.pregap_seen = state.index1_seen = state.postgap_seen = false;
}

// The first INDEX of a track: a file's first track starts at its first byte, every other track
// after the INDEX 01 of the track before it.
void check_start(const ReadState& state, std::uint32_t start, int line) {
    // An equal time is refused too: after an INDEX 01 at frame 150 the next track may start at 151
    // but not at 150. That leaves each track followed by another in its file at least one frame
    // from its INDEX 01 on, and keeps the subtraction in cue_disc_tracks positive.
    if (!state.previous_index1) {
        if (start != 0)
            refuse(line, "the first track of a FILE starts at 00:00:00, not " + cue_time(start));
    } else if (start <= *state.previous_index1) {
        refuse(line, "the track starts at " + cue_time(start) +
                         ", not after the INDEX 01 of the track before it at " +
                         cue_time(*state.previous_index1));
    }
}

void read_index(ReadState& state, const Words& words, int line) {
    expect_words(words, 3, line, "INDEX nn mm:ss:ff");
    CueTrack& track = current_track(state, "INDEX", line);
    const int number = parse_number(words[1], line, "index");
    const std::uint32_t time = parse_time(words[2], line);
    if (state.postgap_seen) refuse(line, "INDEX after POSTGAP");
    // INDEX 01 closes the list, so a later INDEX 00, 01 or 02 ends here.
    if (state.index1_seen) refuse(line, "INDEX " + words[1] + " after INDEX 01");
    if (number == 0) {
        if (track.index0) refuse(line, "a second INDEX 00");
        if (state.pregap_seen) refuse(line, "a track has PREGAP or INDEX 00, not both");
        check_start(state, time, line);
        track.index0 = time;
    } else if (number == 1) {
        // With an INDEX 00 the start of the track has already been checked, so INDEX 01 only has
        // to lie after it. INDEX 00 at 00:00:00 and INDEX 01 at 00:02:00 leave a stored pregap of
        // 150 frames.
        if (track.index0) {
            if (time <= *track.index0)
                refuse(line, "INDEX 01 at " + cue_time(time) + " is not after INDEX 00 at " +
                                 cue_time(*track.index0));
        } else {
            check_start(state, time, line);
        }
        track.index1 = time;
        state.index1_seen = true;
    } else {
        refuse(line, "INDEX " + words[1] + ": only INDEX 00 and 01 are read");
    }
}

void read_pregap(ReadState& state, const Words& words, int line) {
    expect_words(words, 2, line, "PREGAP mm:ss:ff");
    CueTrack& track = current_track(state, "PREGAP", line);
    const std::uint32_t time = parse_time(words[1], line);
    if (state.pregap_seen) refuse(line, "a second PREGAP");
    // Together with the pregap_seen test in read_index, this keeps PREGAP and INDEX 00 apart
    // whichever comes first.
    if (track.index0 || state.index1_seen) refuse(line, "PREGAP after INDEX");
    track.pregap = time;
    state.pregap_seen = true;
}

void read_postgap(ReadState& state, const Words& words, int line) {
    expect_words(words, 2, line, "POSTGAP mm:ss:ff");
    CueTrack& track = current_track(state, "POSTGAP", line);
    const std::uint32_t time = parse_time(words[1], line);
    if (state.postgap_seen) refuse(line, "a second POSTGAP");
    // Once POSTGAP is accepted, read_index takes no further INDEX for this track.
    if (!state.index1_seen) refuse(line, "POSTGAP before INDEX 01");
    track.postgap = time;
    state.postgap_seen = true;
}

// A row ties an upper-case keyword to its handler; read_line raises the sheet's word to upper case
// before comparing.
struct Keyword {
    const char* name;
    void (*read)(ReadState& state, const Words& words, int line);  // null: read and dropped
};

// REM is a comment; the other dropped keywords carry what the image has no place for.
constexpr Keyword keywords[] = {
    {"FILE", read_file},      {"TRACK", read_track},     {"INDEX", read_index},
    {"PREGAP", read_pregap},  {"POSTGAP", read_postgap}, {"REM", nullptr},
    {"CATALOG", nullptr},     {"CDTEXTFILE", nullptr},   {"FLAGS", nullptr},
    {"ISRC", nullptr},        {"PERFORMER", nullptr},    {"SONGWRITER", nullptr},
    {"TITLE", nullptr},
};

void read_line(ReadState& state, const std::string& text, int line) {
    // The line is split before its keyword is looked up, so the quoting rules hold for dropped
    // keywords as well.
    const Words words = split_words(text, line);
    if (words.empty()) return;
    const std::string name = upper(words[0]);
    for (const Keyword& keyword : keywords) {
        if (name != keyword.name) continue;
        if (keyword.read != nullptr) keyword.read(state, words, line);
        return;
    }
    refuse(line, "unknown keyword " + words[0]);
}

}  // namespace

std::string cue_time(std::uint32_t frames) {
    // Large enough for any 32-bit count: the minutes take at most 6 digits, which makes 12
    // characters and the terminator. 160 frames print as 00:02:10.
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u",
                  frames / CUE_FRAMES_PER_SECOND / SECONDS_PER_MINUTE,
                  frames / CUE_FRAMES_PER_SECOND % SECONDS_PER_MINUTE,
                  frames % CUE_FRAMES_PER_SECOND);
    return text;
}

CueSheet parse_cue_sheet(const std::string& text) {
    ReadState state;
    // The array's size includes its terminating zero, which is not part of the mark.
    constexpr std::size_t BOM_BYTES = sizeof UTF8_BOM - 1;
    std::size_t start = text.compare(0, BOM_BYTES, UTF8_BOM) == 0 ? BOM_BYTES : 0;
    int line = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string content = text.substr(start, end - start);
        if (!content.empty() && content.back() == '\r') content.pop_back();
        read_line(state, content, ++line);
        // After a last line without a newline this is one past the size, which still ends the
        // loop. Blank lines are counted too, so numbers match the text.
        start = end + 1;
    }
    // No further line will close the last track and file, so their pending checks run here.
    end_file(state);
    if (state.sheet.tracks.empty()) throw CueError("the sheet holds no track");
    // The sheet is a member of a local, which a plain return would copy.
    return std::move(state.sheet);
}

std::vector<CdTrack> cue_disc_tracks(const CueSheet& sheet, const std::vector<Bytes>& bins) {
    if (bins.size() != sheet.files.size())
        throw CueError(std::to_string(bins.size()) + " BIN files for " +
                       std::to_string(sheet.files.size()) + " FILE lines");
    std::vector<CdTrack> tracks;
    std::uint64_t cursor = 0;  // bytes of the file taken by the tracks before
    for (std::size_t i = 0; i < sheet.tracks.size(); ++i) {
        const CueTrack& cue = sheet.tracks[i];
        // Tracks of one file are adjacent in the sheet, so a changed file index means a new BIN
        // read from its first byte.
        if (i == 0 || sheet.tracks[i - 1].file != cue.file) cursor = 0;
        const Bytes& bin = bins[cue.file];
        const std::string name = "track " + std::to_string(cue.number) + ": \"" +
                                 sheet.files[cue.file] + "\" (" + std::to_string(bin.size()) +
                                 " bytes)";
        const std::uint64_t frame_bytes = cue.type->frame_bytes;
        const std::uint64_t left = bin.size() - cursor;  // cursor never passes the file's end
        // Index times count frames, not bytes. Where tracks of one file differ in frame size, a
        // byte position cannot be computed from them, hence the running cursor.
        const std::uint32_t first = cue.index0.value_or(cue.index1);
        // The first test also guards the access to the track after this one.
        const bool last_in_file =
            i + 1 == sheet.tracks.size() || sheet.tracks[i + 1].file != cue.file;
        std::uint64_t frames = 0;
        if (last_in_file) {
            if (left % frame_bytes != 0)
                throw CueError(name + " ends " + std::to_string(left % frame_bytes) +
                               " bytes into a frame of " + std::to_string(frame_bytes));
            frames = left / frame_bytes;
        } else {
            const CueTrack& next = sheet.tracks[i + 1];
            // For a track starting at frame 0 and a next one whose INDEX 00 is at 00:02:00, this
            // gives 150 frames, so the next track's stored pregap is not counted here.
            frames = next.index0.value_or(next.index1) - first;
        }
        const std::uint64_t index1_frame = cue.index1 - first;
        // At least one frame must remain at INDEX 01. With a stored pregap of 150 frames, 150
        // frames in all are refused and 151 pass.
        if (frames <= index1_frame) throw CueError(name + " ends before the track's INDEX 01");
        // Compares frames rather than bytes, and must come before the copy below, whose end
        // iterator would otherwise pass the end of the file.
        if (frames > left / frame_bytes)
            throw CueError(name + " ends before the track's " + std::to_string(frames) +
                           " frames of " + std::to_string(frame_bytes) + " bytes from byte " +
                           std::to_string(cursor));
        if (frames > UINT32_MAX) throw CueError(name + " holds too many frames");
        CdTrack track;
        track.type = cue.type->name;
        track.frames = static_cast<std::uint32_t>(frames);
        track.pregap_stored = cue.index0.has_value();
        // A stored pregap is part of the frames counted above; one from a PREGAP line is not and
        // adds no bytes to the data.
        track.pregap = track.pregap_stored ? static_cast<std::uint32_t>(index1_frame) : cue.pregap;
        track.postgap = cue.postgap;
        const auto from = bin.begin() + static_cast<std::ptrdiff_t>(cursor);
        track.data.assign(from, from + static_cast<std::ptrdiff_t>(frames * frame_bytes));
        // Ten frames of 2352 bytes move the cursor to 23520, where the next track of this file
        // begins whatever its own frame size.
        cursor += frames * frame_bytes;
        tracks.push_back(std::move(track));
    }
    return tracks;
}

}  // namespace testimg
