// Fuzz target: each codec's decompress on arbitrary bytes.
//
// Byte 0 picks a row of the codec table that has operations and a hunk size valid for it
// (fuzz/input_layout.h); the rest is the compressed hunk, copied to an exact-size block. The
// codec states live as an image keeps them: one zero-filled state of the row's size per row
// and hunk size, initialised once through the row's init and reused by every later input, so
// that whatever a hunk leaves in a state meets the next hunk.
//
// Checks beyond the sanitizers: a hunk decodes the same the second time (nothing carries over
// from one call to the next), and a CD-ROM codec that fails leaves the destination untouched.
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
    return 0;
}
