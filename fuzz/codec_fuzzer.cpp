// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: each codec's decompress on arbitrary bytes.
//
// Byte 0 picks a row of the codec table that has operations and a hunk size valid for it
// (fuzz/input_layout.h); the rest is the compressed hunk, copied to an exact-size block. The
// codec states live as an image keeps them: one zero-filled state of the row's size per row
// and hunk size, initialised once through the row's init and reused by every later input, so
// that whatever a hunk leaves in a state meets the next hunk.
//
// Checks beyond the sanitizers: a hunk decodes the same the second time (nothing carries over
// from one call to the next), a CD-ROM codec that fails leaves the destination untouched, and
// the Deflate codec (libdeflate where it may, zlib otherwise) gives exactly what zlib alone
// gives: the same result, the same hunk on success, the same bytes as far as zlib got on
// failure.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "codecs/codec.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/input_layout.h"

using namespace chd;

namespace {

constexpr std::uint8_t UNTOUCHED = 0xA5;
// Negative window bits select a raw Deflate stream with the 32 KiB window.
constexpr int RAW_DEFLATE_WINDOW_BITS = -15;

struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};

struct Prepared {
    // One state per hunk size and row, zero-filled like the states inside an image.
    std::unique_ptr<void, FreeDeleter> states[fuzz::HUNK_SIZE_CHOICES][CODEC_TABLE_ROWS];
    // States whose init has run, and whether it succeeded. Never initialised twice.
    std::map<const void*, bool> initialised;
};

// Kept for the life of the process, as an image keeps its states until it is closed. Reachable
// from here, so the leak checker does not count them.
Prepared& prepared() {
    static Prepared* instance = new Prepared;
    return *instance;
}

// The row's state for this hunk size, initialised on first use; null when init failed.
void* ready_state(const fuzz::CodecChoice& choice) {
    Prepared& p = prepared();
    const CodecDescriptor& codec = codec_table[choice.row];
    auto& owned = p.states[choice.size_index][choice.row];
    if (!owned) {
        owned.reset(std::calloc(1, codec.state_size));
        if (!owned) return nullptr;
    }
    void* state = owned.get();
    const auto found = p.initialised.find(state);
    if (found != p.initialised.end()) return found->second ? state : nullptr;
    const bool ok = codec.init(state, choice.hunk_size) == ErrorCode::NoError;
    p.initialised.emplace(state, ok);
    return ok ? state : nullptr;
}

std::unique_ptr<std::uint8_t[], FreeDeleter> allocate(std::size_t size) {
    return std::unique_ptr<std::uint8_t[], FreeDeleter>(
        static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size)));
}

bool is_deflate_codec(std::uint32_t type) {
    return type == CODEC_LEGACY_ZLIB || type == CODEC_LEGACY_ZLIB_PLUS || type == CODEC_ZLIB;
}

// zlib alone on a raw Deflate stream, run as the codec runs it: the bytes it produced.
std::size_t zlib_alone(const std::uint8_t* source, std::uint32_t length, std::uint8_t* destination,
                       std::uint32_t destination_length) {
    static z_stream* stream = [] {
        auto* s = new z_stream{};
        FUZZ_CHECK(inflateInit2_(s, RAW_DEFLATE_WINDOW_BITS, ZLIB_VERSION,
                                 static_cast<int>(sizeof(z_stream))) == Z_OK);
        return s;
    }();
    FUZZ_CHECK(inflateReset(stream) == Z_OK);
    stream->next_in = const_cast<Bytef*>(source);  // only read
    stream->avail_in = length;
    stream->next_out = destination;
    stream->avail_out = destination_length;
    stream->total_out = 0;
    (void)inflate(stream, Z_FINISH);
    return stream->total_out;
}

bool all_untouched(const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != UNTOUCHED) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const fuzz::CodecChoice choice = fuzz::decode_codec_choice(data[0]);
    const CodecDescriptor& codec = codec_table[choice.row];
    void* state = ready_state(choice);
    if (state == nullptr) return 0;

    const auto source_length = std::uint32_t(size - 1);
    const auto source = allocate(source_length);
    const auto first = allocate(choice.hunk_size);
    const auto second = allocate(choice.hunk_size);
    if (!source || !first || !second) return 0;
    if (source_length != 0) std::memcpy(source.get(), data + 1, source_length);

    std::memset(first.get(), UNTOUCHED, choice.hunk_size);
    const ErrorCode result =
        codec.decompress(state, source.get(), source_length, first.get(), choice.hunk_size);
    if (result != ErrorCode::NoError && fuzz::is_cd_codec(codec.type))
        FUZZ_CHECK(all_untouched(first.get(), choice.hunk_size));

    std::memset(second.get(), UNTOUCHED, choice.hunk_size);
    const ErrorCode again =
        codec.decompress(state, source.get(), source_length, second.get(), choice.hunk_size);
    FUZZ_CHECK(again == result);
    if (result == ErrorCode::NoError)
        FUZZ_CHECK(std::memcmp(first.get(), second.get(), choice.hunk_size) == 0);

    if (is_deflate_codec(codec.type)) {
        const std::size_t produced =
            zlib_alone(source.get(), source_length, second.get(), choice.hunk_size);
        FUZZ_CHECK((result == ErrorCode::NoError) == (produced == choice.hunk_size));
        FUZZ_CHECK(std::memcmp(first.get(), second.get(), produced) == 0);
    }
    return 0;
}
