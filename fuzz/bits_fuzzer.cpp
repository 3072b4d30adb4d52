// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: the bit-level decoders on arbitrary bytes. Byte 0 picks one of four modes
// (fuzz/input_layout.h):
//
//  * a script of bit reader operations over the remaining bytes, each result compared with a
//    plain model of the bit stream (bit i of the data, zeros past its end), including
//    `overran`, `position` and `align`;
//  * a 16-symbol, 8-bit code read in the RLE form, as the version 5 map has it, then symbols;
//  * a 256-symbol, 16-bit code read in the Huffman-coded form, as the Huffman codec has it,
//    on one decoder kept across inputs as the codec keeps it, then symbols;
//  * a version 5 bit-packed map behind a made-up image header, opened through
//    image_open_callbacks, with a few of its hunks read.
//
// Every decoded symbol must lie inside the code's alphabet and consume no more bits than the
// code's longest length.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "bits/bit_reader.h"
#include "bits/huffman.h"
#include "base/byte_order.h"
#include "chd/chd.h"
#include "chd/map.h"
#include "codecs/codec.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/input_layout.h"
#include "fuzz/memory_file.h"

using namespace chd;

namespace {

using fuzz::BitOperation;

constexpr std::uint32_t BYTE_BITS = 8;
constexpr int SYMBOLS_DECODED = 4096;

// ---- Bit reader against a model ----------------------------------------------------------

// The bit stream as the reader must deliver it: most significant bit first, zeros past the end.
struct BitModel {
    const std::uint8_t* data;
    std::uint64_t length;
    std::uint64_t consumed = 0;

    std::uint32_t bits_at(std::uint64_t position, unsigned count) const {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < count; ++i) {
            const std::uint64_t bit = position + i;
            const unsigned b = bit < length * BYTE_BITS
                                   ? (data[bit / BYTE_BITS] >> (BYTE_BITS - 1 - bit % BYTE_BITS)) & 1u
                                   : 0u;
            value = (value << 1) | b;
        }
        return value;
    }
    std::uint64_t bytes_touched() const { return (consumed + BYTE_BITS - 1) / BYTE_BITS; }
    bool overran() const { return consumed > length * BYTE_BITS; }
};

void run_script(const std::uint8_t* input, std::size_t size) {
    if (size < 1) return;
    const std::size_t script_length = std::min<std::size_t>(input[0], size - 1);
    const std::uint8_t* script = input + 1;
    const std::size_t data_length = size - 1 - script_length;
    // An exact-size copy: a load one byte past the data is caught.
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[data_length]);
    if (data_length != 0) std::memcpy(data.get(), script + script_length, data_length);

    BitReader reader{0, 0, data.get(), 0, std::uint32_t(data_length)};
    BitModel model{data.get(), data_length};
    unsigned peeked = 0;  // bits the last peek made available to skip
    for (std::size_t i = 0; i < script_length; ++i) {
        const auto operation = BitOperation(script[i] >> fuzz::OPERATION_SHIFT);
        const unsigned bits = (script[i] & fuzz::COUNT_MASK) % fuzz::REQUEST_LIMIT;
        switch (operation) {
            case BitOperation::Read:
                FUZZ_CHECK(reader.read(int(bits)) == model.bits_at(model.consumed, bits));
                model.consumed += bits;
                peeked = 0;
                break;
            case BitOperation::Peek:
                FUZZ_CHECK(reader.peek(int(bits)) == model.bits_at(model.consumed, bits));
                peeked = bits;
                break;
            case BitOperation::SkipPeeked: {
                const unsigned skipped = std::min(bits, peeked);
                reader.skip(int(skipped));
                model.consumed += skipped;
                peeked -= skipped;
                break;
            }
            case BitOperation::Overran:
                FUZZ_CHECK(reader.overran() == model.overran());
                break;
            case BitOperation::Position:
                FUZZ_CHECK(reader.position() == model.bytes_touched());
                break;
            case BitOperation::Align:
                FUZZ_CHECK(reader.align() == model.bytes_touched());
                model.consumed = model.bytes_touched() * BYTE_BITS;
                peeked = 0;
                break;
            case BitOperation::ReadTwice: {
                const unsigned low = fuzz::REQUEST_LIMIT - 1 - bits;
                const std::uint64_t value =
                    (std::uint64_t(reader.read(int(bits))) << low) | reader.read(int(low));
                FUZZ_CHECK(value == (std::uint64_t(model.bits_at(model.consumed, bits)) << low |
                                     model.bits_at(model.consumed + bits, low)));
                model.consumed += bits + low;
                peeked = 0;
                break;
            }
            case BitOperation::PeekZero: {
                const BitReader before = reader;
                FUZZ_CHECK(reader.peek(0) == 0 && reader.read(0) == 0);
                FUZZ_CHECK(std::memcmp(&before, &reader, sizeof reader) == 0);
                break;
            }
        }
        FUZZ_CHECK(reader.overran() == model.overran());
    }
}

// ---- Huffman decoders --------------------------------------------------------------------

std::uint64_t bits_consumed(const BitReader& reader) {
    return std::uint64_t(reader.byte_offset) * BYTE_BITS - std::uint64_t(reader.bit_count);
}

void decode_symbols(const HuffmanDecoder& decoder, BitReader& reader) {
    for (int i = 0; i < SYMBOLS_DECODED && !reader.overran(); ++i) {
        const std::uint64_t before = bits_consumed(reader);
        const std::uint32_t symbol = decoder.decode(reader);
        const std::uint64_t consumed = bits_consumed(reader) - before;
        FUZZ_CHECK(consumed <= decoder.max_bits);
        // A pattern no code covers decodes to UNCOVERED and consumes nothing; callers stop.
        if (symbol == HuffmanDecoder::UNCOVERED) {
            FUZZ_CHECK(consumed == 0);
            return;
        }
        FUZZ_CHECK(symbol < decoder.code_count);
    }
}

struct DecoderDeleter {
    void operator()(HuffmanDecoder* decoder) const { HuffmanDecoder::destroy(decoder); }
};

void read_rle_tree(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
    if (size != 0) std::memcpy(bytes.get(), data, size);
    std::unique_ptr<HuffmanDecoder, DecoderDeleter> decoder(
        HuffmanDecoder::create(V5_MAP_SYMBOLS, V5_MAP_CODE_BITS));
    if (!decoder) return;
    BitReader reader{0, 0, bytes.get(), 0, std::uint32_t(size)};
    if (decoder->read_tree_rle(reader) == HuffmanResult::Ok) decode_symbols(*decoder, reader);
}

// The Huffman codec's decoder shape, kept across inputs as the codec keeps it across hunks:
// every tree read replaces what the previous one (complete or failed) left in the tables.
constexpr int CODEC_SYMBOLS = 256;
constexpr int CODEC_CODE_BITS = 16;

void read_huffman_tree(const std::uint8_t* data, std::size_t size) {
    static HuffmanDecoder* const decoder = HuffmanDecoder::create(CODEC_SYMBOLS, CODEC_CODE_BITS);
    if (decoder == nullptr) return;
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
    if (size != 0) std::memcpy(bytes.get(), data, size);
    BitReader reader{0, 0, bytes.get(), 0, std::uint32_t(size)};
    if (decoder->read_tree_huffman(reader) == HuffmanResult::Ok) decode_symbols(*decoder, reader);
}

// ---- Version 5 map through an image -----------------------------------------------------

constexpr std::uint32_t V5_HEADER_BYTES = 124;
constexpr std::uint32_t V5_VERSION = 5;
constexpr std::uint32_t MAP_HUNKS_READ = 8;

std::vector<std::uint8_t> v5_image(const fuzz::MapV5Parameters& p, const std::uint8_t* map,
                                   std::size_t map_size) {
    std::vector<std::uint8_t> file(V5_HEADER_BYTES);
    std::memcpy(file.data(), "MComprHD", 8);
    put_be(file.data() + 8, V5_HEADER_BYTES, 4);
    put_be(file.data() + 12, V5_VERSION, 4);
    put_be(file.data() + 16, CODEC_ZLIB, 4);  // a codec in slot 0: the bit-packed map
    put_be(file.data() + 32, std::uint64_t(p.hunk_count) * p.hunk_size, 8);  // logical size
    put_be(file.data() + 40, V5_HEADER_BYTES, 8);  // the map right after the header
    put_be(file.data() + 56, p.hunk_size, 4);
    put_be(file.data() + 60, p.unit_size, 4);
    file.insert(file.end(), map, map + map_size);
    return file;
}

void open_map(const std::uint8_t* data, std::size_t size) {
    if (size < fuzz::MAP_V5_PARAMETER_BYTES) return;
    const fuzz::MapV5Parameters parameters = fuzz::decode_map_v5_parameters(data);
    const std::vector<std::uint8_t> file_bytes =
        v5_image(parameters, data + fuzz::MAP_V5_PARAMETER_BYTES,
                 size - fuzz::MAP_V5_PARAMETER_BYTES);
    fuzz::MemoryFile file(file_bytes.data(), file_bytes.size());
    ChdImage* image = nullptr;
    if (image_open_callbacks(&file.callbacks, OpenMode::Read, nullptr, &image) !=
        ErrorCode::NoError) {
        FUZZ_CHECK(file.close_calls == 1);
        return;
    }
    const ImageHeader& header = *image_header(image);
    FUZZ_CHECK(header.hunk_count == parameters.hunk_count && header.raw_map != nullptr);
    std::vector<std::uint8_t> hunk(header.hunk_size);
    for (std::uint32_t i = 0; i < std::min(header.hunk_count, MAP_HUNKS_READ); ++i)
        (void)image_read_hunk(image, i, hunk.data());
    image_close(image);
    FUZZ_CHECK(file.close_calls == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t* rest = data + 1;
    const std::size_t rest_size = size - 1;
    switch (fuzz::BitsMode(data[0] % fuzz::BITS_MODES)) {
        case fuzz::BitsMode::BitReaderScript: run_script(rest, rest_size); break;
        case fuzz::BitsMode::TreeRle: read_rle_tree(rest, rest_size); break;
        case fuzz::BitsMode::TreeHuffman: read_huffman_tree(rest, rest_size); break;
        case fuzz::BitsMode::MapV5: open_map(rest, rest_size); break;
    }
    return 0;
}
