// SPDX-License-Identifier: BSD-3-Clause
// chdiso: writes the user data of a CD-ROM image's single data track as a plain ISO image.
//
//   chdiso INPUT.chd OUTPUT.iso
//
// It prints nothing; the exit status is the whole report:
//   0  every frame was written and the output closed
//   2  not exactly two arguments
//   20 the input could not be opened or is not a regular file, the image could not be opened,
//      the image or its track was refused, or a hunk could not be read (the output then holds
//      the frames before that hunk)
//   21 the output could not be created or written or closed (a FIFO without a reader cannot be
//      opened), or no memory for the hunk buffer; also when the output is the input file
//      itself, which is then left as it was
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "chd/chd.h"

using namespace chd;

namespace {

constexpr int EXIT_CONVERTED = 0;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INPUT = 20;
constexpr int EXIT_OUTPUT = 21;

constexpr std::uint32_t FRAME_BYTES = 2448;
constexpr std::uint32_t SECTOR_PAYLOAD = 2048;
constexpr std::uint32_t LARGEST_HUNK = 0x1000000;
constexpr std::int32_t LARGEST_TRACK = 400000;
constexpr std::uint32_t METADATA_BUFFER = 512;
// The buffer of each of the two streams. Larger ones were slower on the machines measured:
// a buffer no longer stays in the processor's second-level cache between the kernel's copy
// and ours, and every pass through a buffer of 1 MiB (a whole second-level cache on some
// processors) pushes the decoders' tables out of it.
constexpr std::size_t STREAM_BUFFER_BYTES = std::size_t(64) << 10;
// Output space reserved ahead of the writes at a time (see reserve_output).
constexpr std::uint64_t RESERVE_STEP_BYTES = std::uint64_t(64) << 20;
static_assert(RESERVE_STEP_BYTES % SECTOR_PAYLOAD == 0, "each reserve ends on a sector");

struct TrackType {
    const char* name;
    std::uint32_t user_data_offset;
};

// In the order they are tried; the names must match exactly.
constexpr TrackType TRACK_TYPES[] = {
    {"MODE2_RAW", 24},
    {"MODE1_RAW", 16},
    {"MODE1", 0},
    {"MODE2_FORM1", 0},
};

// The numbers are read 64 bits wide, so that one written past 32 bits keeps its value and is
// refused by the checks below instead of being taken modulo 2^32 (FRAMES:4294967306 as 10).
struct Track {
    long long number;
    char type[64];
    char subtype[64];
    long long frames;
    long long pregap;
    char pregap_type[64];
    char pregap_subtype[64];
    long long postgap;
};

// Reads the track description: CHT2 when present (no fallback if it does not parse), else
// CHTR; in either case there must be no second entry of the same tag.
bool read_track(ChdImage* image, Track& track) {
    char a[METADATA_BUFFER] = {};
    char b[METADATA_BUFFER] = {};
    track = Track{};
    if (image_metadata(image, TAG_CHT2, 0, a, METADATA_BUFFER - 1, nullptr, nullptr, nullptr) ==
        ErrorCode::NoError) {
        if (std::sscanf(a,
                        "TRACK:%lld TYPE:%63s SUBTYPE:%63s FRAMES:%lld PREGAP:%lld PGTYPE:%63s "
                        "PGSUB:%63s POSTGAP:%lld",
                        &track.number, track.type, track.subtype, &track.frames, &track.pregap,
                        track.pregap_type, track.pregap_subtype, &track.postgap) != 8)
            return false;
        return image_metadata(image, TAG_CHT2, 1, b, METADATA_BUFFER, nullptr, nullptr, nullptr) ==
               ErrorCode::MetadataNotFound;
    }
    if (image_metadata(image, TAG_CHTR, 0, a, METADATA_BUFFER - 1, nullptr, nullptr, nullptr) !=
        ErrorCode::NoError)
        return false;
    if (std::sscanf(a, "TRACK:%lld TYPE:%63s SUBTYPE:%63s FRAMES:%lld", &track.number, track.type,
                    track.subtype, &track.frames) != 4)
        return false;
    return image_metadata(image, TAG_CHTR, 1, b, METADATA_BUFFER, nullptr, nullptr, nullptr) ==
           ErrorCode::MetadataNotFound;
}

const TrackType* find_track_type(const char* name) {
    for (const TrackType& type : TRACK_TYPES)
        if (std::strcmp(type.name, name) == 0) return &type;
    return nullptr;
}

bool geometry_ok(const ImageHeader& header) {
    return header.unit_size == FRAME_BYTES && header.hunk_size >= 1 &&
           header.hunk_size <= LARGEST_HUNK && header.hunk_size % FRAME_BYTES == 0;
}

bool track_ok(const Track& track, const ImageHeader& header) {
    return track.number == 1 && track.frames >= 1 && track.frames <= LARGEST_TRACK &&
           track.pregap == 0 && track.postgap == 0 &&
           std::uint64_t(track.frames) * FRAME_BYTES <= header.logical_size;
}

// Both files are opened with O_NONBLOCK so that the open itself cannot wait: a FIFO without a
// writer would hold an input's open forever, one without a reader an output's. Once open, the
// descriptor blocks again, so that reads and writes wait for a slow peer instead of failing.
bool clear_nonblock(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

// Opens the image file; `file` receives what it is. Only a regular file is taken: the image is
// read by seeking, and anything else (a FIFO, a device, a directory) is refused before any
// output exists.
std::FILE* open_input(const char* path, struct stat& file) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* input = nullptr;
    if (fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && clear_nonblock(fd))
        input = fdopen(fd, "rb");
    if (input == nullptr) close(fd);
    return input;
}

// Opens the output and only then empties it. The file that was opened is compared with the
// input by device and inode, whatever path or link led to it: checking the path first and
// truncating in the open would leave a moment in which the path can be switched to the input,
// which would then be destroyed. When the output is the input, nothing in it has changed and
// the open fails. Only a regular file is emptied; a pipe or a device is written as it is.
std::FILE* open_output(const char* path, const struct stat& input) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat file {};
    // A file that cannot be told apart from the input is left alone as well.
    const bool may_be_input = fstat(fd, &file) != 0 ||
                              (file.st_dev == input.st_dev && file.st_ino == input.st_ino);
    std::FILE* output = nullptr;
    if (!may_be_input && (!S_ISREG(file.st_mode) || ftruncate(fd, 0) == 0) && clear_nonblock(fd))
        output = fdopen(fd, "wb");
    if (output == nullptr) close(fd);
    return output;
}

// Gives a stream that has not been used yet a buffer of `bytes`, which the caller must keep
// until the stream is closed. The buffer is given explicitly because the C library may ignore
// the size when it has to allocate the buffer itself (glibc does). Without memory for it the
// stream keeps its default buffer.
std::unique_ptr<char[]> give_buffer(std::FILE* stream, std::size_t bytes) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[bytes]);
    if (buffer) (void)std::setvbuf(stream, buffer.get(), _IOFBF, bytes);
    return buffer;
}

// Reserves the next piece of the ISO's space on the disk, from `from` up to at most `total`,
// leaving the file's size as it is; returns the new end of the reserve. Writing into space the
// file system has already allocated skips its page-by-page allocation work (a quarter of the
// kernel's time in a conversion on ext4), and the file still only grows with what is written,
// so an interrupted run leaves exactly the frames written so far. Reserving piece by piece
// bounds what a run that is killed leaves reserved past its end. Only a hint: where the file
// system or the output (a pipe, a device) cannot reserve space, nothing changes.
std::uint64_t reserve_output(std::FILE* output, std::uint64_t from, std::uint64_t total) {
    const std::uint64_t to = std::min(total, from + RESERVE_STEP_BYTES);
#if defined(FALLOC_FL_KEEP_SIZE)
    (void)fallocate(fileno(output), FALLOC_FL_KEEP_SIZE, off_t(from), off_t(to - from));
#else
    (void)output;
#endif
    return to;
}

// Gives back the space reserved beyond what a failed run wrote: truncating the file to its own
// size frees the blocks past its end. The stream is flushed first so that the size includes
// every byte it still held; the space is given back even when that flush fails. Returns false
// when it failed, which is a failed write like any other.
bool release_reserve(std::FILE* output) {
    const bool flushed = std::fflush(output) == 0;
    struct stat written {};
    if (fstat(fileno(output), &written) == 0 && S_ISREG(written.st_mode))
        (void)ftruncate(fileno(output), written.st_size);
    return flushed;
}

// Copies every frame's user data; returns the exit status of the copy.
int copy_frames(ChdImage* image, const ImageHeader& header, const Track& track,
                std::uint32_t user_offset, std::uint8_t* hunk, std::FILE* output) {
    std::uint64_t loaded = UINT64_MAX;  // no hunk in the buffer yet
    const std::uint64_t total = std::uint64_t(track.frames) * SECTOR_PAYLOAD;
    std::uint64_t reserved = 0;  // end of the output's reserved space
    for (std::int32_t frame = 0; frame < track.frames; ++frame) {
        const std::uint64_t position = std::uint64_t(frame) * FRAME_BYTES;
        const std::uint64_t hunk_index = position / header.hunk_size;
        const std::uint64_t offset = position % header.hunk_size;
        if (hunk_index != loaded) {
            if (image_read_hunk(image, std::uint32_t(hunk_index), hunk) != ErrorCode::NoError)
                return EXIT_INPUT;
            loaded = hunk_index;
        }
        // Both are multiples of the sector payload, so the reserve's end is met exactly.
        const std::uint64_t written = std::uint64_t(frame) * SECTOR_PAYLOAD;
        if (written == reserved) reserved = reserve_output(output, reserved, total);
        if (std::fwrite(hunk + user_offset + offset, 1, SECTOR_PAYLOAD, output) != SECTOR_PAYLOAD)
            return EXIT_OUTPUT;
    }
    return EXIT_CONVERTED;
}

int convert(const struct stat& input, ChdImage* image, const char* output_path) {
    const ImageHeader& header = *image_header(image);
    const bool geometry = geometry_ok(header);
    Track track;
    const bool metadata = read_track(image, track);
    const TrackType* type = metadata ? find_track_type(track.type) : nullptr;
    if (!geometry || !metadata || type == nullptr || !track_ok(track, header)) return EXIT_INPUT;

    std::FILE* output = open_output(output_path, input);
    std::unique_ptr<std::uint8_t, decltype(&std::free)> hunk(
        static_cast<std::uint8_t*>(std::malloc(header.hunk_size)), &std::free);
    if (output == nullptr || !hunk) {
        if (output != nullptr) std::fclose(output);
        return EXIT_OUTPUT;
    }
    // The output is still written in 2048-byte pieces, but reaches the file in blocks of the
    // buffer's size. Released when this function returns, after the stream is closed.
    const auto output_buffer = give_buffer(output, STREAM_BUFFER_BYTES);

    int status = copy_frames(image, header, track, type->user_data_offset, hunk.get(), output);
    // The last buffered frames are written here rather than in fclose, so that the reserve is
    // also given back when only they fail. Once they are written the reserve ends at the file's
    // end, and a failure of the close itself leaves nothing reserved behind it.
    if (status == EXIT_CONVERTED && std::fflush(output) != 0) status = EXIT_OUTPUT;
    if (status != EXIT_CONVERTED && !release_reserve(output)) status = EXIT_OUTPUT;
    if (std::fclose(output) != 0) status = EXIT_OUTPUT;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return EXIT_USAGE;
    // A write to a pipe whose reader has gone, or past the file size limit, would end the
    // process by a signal; ignored, the write fails (EPIPE, EFBIG) and gives status 21.
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN);

    struct stat input_file {};
    std::FILE* input = open_input(argv[1], input_file);
    if (input == nullptr) return EXIT_INPUT;
    // The hunks lie one after the other in the file and are read in order, each a few KiB:
    // with a buffer of several hunks most reads are served from it, one read call per 64 KiB
    // instead of one or two per hunk (the container's seek before each read then finds the
    // stream in place and leaves the system alone). Released after the stream is closed.
    const auto input_buffer = give_buffer(input, STREAM_BUFFER_BYTES);

    ChdImage* image = nullptr;
    if (image_open_stream(input, OpenMode::Read, nullptr, &image) != ErrorCode::NoError) {
        std::fclose(input);
        return EXIT_INPUT;
    }
    const int status = convert(input_file, image, argv[2]);
    image_close(image);
    std::fclose(input);
    return status;
}
