// SPDX-License-Identifier: BSD-3-Clause
// Version 5 hunk map: loading it at open and the 12-byte expanded entries.
//
// An image without codecs stores plain 4-byte hunk positions, which are kept as they are. An
// image with codecs stores a bit-packed map behind a 16-byte map header: Huffman-coded entry
// types with run symbols, then only the numbers that cannot be implied (compressed hunks lie
// back to back from first_offset, and copies and parent references often follow the previous
// one). The whole map is expanded once here into fixed 12-byte entries, so a hunk read is a
// single entry look-up, and the expansion is checked against the CRC-16 the map header carries.
// Nothing in the expansion itself is trusted: the type symbols are tested for running past the
// data, and every other kind of damage shows in the CRC.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "bits/bit_reader.h"
#include "bits/huffman.h"
#include "chd/image.h"

namespace chd {

namespace {

// ---- Layout of the map header and the bit-packed map -------------------------------------

constexpr std::size_t MAP_HEADER_COMPRESSED_LENGTH = 0;  // 4 bytes
constexpr std::size_t MAP_HEADER_FIRST_OFFSET = 4;       // 6 bytes
constexpr std::size_t MAP_HEADER_MAP_CRC = 10;           // 2 bytes
constexpr std::size_t MAP_HEADER_LENGTH_BITS = 12;
constexpr std::size_t MAP_HEADER_SELF_BITS = 13;
constexpr std::size_t MAP_HEADER_PARENT_BITS = 14;

constexpr int CRC_FIELD_BITS = 16;
// Wider fields are read in parts of this many bits, within the 25 bits that one request is
// guaranteed to deliver exactly.
constexpr int FIELD_PART_BITS = 24;

constexpr std::uint32_t REPEAT_SHORT_BASE = 2;   // entries after the repeat's own one: k + 2
constexpr std::uint32_t REPEAT_LONG_BASE = 18;   // 16 * h + l + 18
constexpr std::uint32_t REPEAT_LONG_HIGH = 16;

constexpr std::uint32_t ENTRY_LENGTH_MASK = 0xFFFFFF;  // the entry keeps 24 bits of length

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
struct BitReaderDeleter {
    void operator()(BitReader* reader) const { delete reader; }
};
struct DecoderDeleter {
    void operator()(HuffmanDecoder* decoder) const { HuffmanDecoder::destroy(decoder); }
};

// True when [offset, offset + length) ends before the last byte of the file. The comparison
// is strict: a map that ends exactly at the end of the file is refused too.
bool ends_before_file_end(std::uint64_t offset, std::uint64_t length, std::int64_t file_size) {
    if (file_size <= 0) return false;
    if (length > UINT64_MAX - offset) return false;
    return offset + length < std::uint64_t(file_size);
}

// Allocates the expanded map and hands it to the image at once, so that every later failure
// leaves it to the image's close. At least one byte, so an image of no hunks still has a map.
std::uint8_t* allocate_raw_map(ChdImage* image, std::uint64_t size) {
    if (size > SIZE_MAX) return nullptr;
    auto* map = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(size, 1)));
    image->header.raw_map = map;
    return map;
}

// A field of any width, read in parts the reader meets exactly; the low 64 bits are kept.
std::uint64_t read_field(BitReader& reader, int width) {
    std::uint64_t value = 0;
    while (width > 0) {
        const int part = std::min(width, FIELD_PART_BITS);
        value = (value << part) | reader.read(part);
        width -= part;
    }
    return value;
}

ErrorCode load_plain_map(ChdImage* image) {
    const ImageHeader& header = image->header;
    const std::uint64_t size = std::uint64_t(header.map_entry_count) * V5_RAW_ENTRY_BYTES;
    if (!ends_before_file_end(header.map_offset, size, image->file_size)) {
        return ErrorCode::InvalidFile;
    }
    std::uint8_t* raw_map = allocate_raw_map(image, size);
    if (!raw_map) return ErrorCode::OutOfMemory;
    if (!source_read_at(image, header.map_offset, raw_map, size)) return ErrorCode::ReadError;
    return ErrorCode::NoError;
}

struct MapHeaderV5 {
    std::uint32_t compressed_length;
    std::uint64_t first_offset;
    std::uint16_t map_crc;
    int length_bits;
    int self_bits;
    int parent_bits;
};

MapHeaderV5 parse_map_header(const std::uint8_t* bytes) {
    return MapHeaderV5{get_be32(bytes + MAP_HEADER_COMPRESSED_LENGTH),
                       get_be48(bytes + MAP_HEADER_FIRST_OFFSET),
                       get_be16(bytes + MAP_HEADER_MAP_CRC),
                       bytes[MAP_HEADER_LENGTH_BITS],
                       bytes[MAP_HEADER_SELF_BITS],
                       bytes[MAP_HEADER_PARENT_BITS]};
}

// First pass: the type symbol of every entry, with the runs expanded. A run repeats the last
// symbol read that was not itself a run, so runs of shortcut symbols (CopyNext, say) repeat
// the shortcut, which the second pass then applies once per entry. A bit pattern that the
// map's code leaves uncovered ends the map at once: it decodes to no symbol and consumes no
// bits.
ErrorCode expand_types(BitReader& reader, const HuffmanDecoder& decoder, std::uint8_t* raw_map,
                       std::uint32_t entry_count) {
    std::uint8_t last_type = std::uint8_t(V5EntryType::Codec0);
    std::uint32_t repeat = 0;
    for (std::uint32_t i = 0; i < entry_count; ++i) {
        std::uint8_t& type = raw_map[std::uint64_t(i) * V5_MAP_ENTRY_BYTES];
        if (repeat > 0) {
            type = last_type;
            --repeat;
            continue;
        }
        // Tested only before a type symbol: a run's count symbols may end the data exactly.
        if (reader.overran()) return ErrorCode::DecompressionError;
        const std::uint32_t symbol = decoder.decode(reader);
        if (symbol == HuffmanDecoder::UNCOVERED) return ErrorCode::DecompressionError;
        if (symbol == std::uint32_t(V5EntryType::RepeatLong)) {
            type = last_type;
            const std::uint32_t high = decoder.decode(reader);
            const std::uint32_t low = decoder.decode(reader);
            if (high == HuffmanDecoder::UNCOVERED || low == HuffmanDecoder::UNCOVERED)
                return ErrorCode::DecompressionError;
            repeat = REPEAT_LONG_HIGH * high + low + REPEAT_LONG_BASE;
        } else if (symbol == std::uint32_t(V5EntryType::RepeatShort)) {
            type = last_type;
            const std::uint32_t count = decoder.decode(reader);
            if (count == HuffmanDecoder::UNCOVERED) return ErrorCode::DecompressionError;
            repeat = count + REPEAT_SHORT_BASE;
        } else {
            type = std::uint8_t(symbol);
            last_type = type;
        }
    }
    return ErrorCode::NoError;
}

// Second pass: the fields, with the implied offsets and references filled in. No overrun test
// here: whatever the damage, it shows in the CRC. unit_size is never 0 (read_header refuses
// it).
void expand_fields(BitReader& reader, const MapHeaderV5& map_header, const ImageHeader& header,
                   std::uint8_t* raw_map) {
    const std::uint32_t units_per_hunk = header.hunk_size / header.unit_size;
    std::uint64_t current = map_header.first_offset;
    std::uint32_t last_copy = 0;
    std::uint64_t last_parent = 0;

    for (std::uint32_t i = 0; i < header.map_entry_count; ++i) {
        const std::uint8_t type = raw_map[std::uint64_t(i) * V5_MAP_ENTRY_BYTES];
        V5MapEntry entry{type, 0, current, 0};
        switch (V5EntryType(type)) {
            case V5EntryType::Codec0:
            case V5EntryType::Codec1:
            case V5EntryType::Codec2:
            case V5EntryType::Codec3: {
                const std::uint64_t length = read_field(reader, map_header.length_bits);
                entry.length = std::uint32_t(length & ENTRY_LENGTH_MASK);
                entry.crc = std::uint16_t(reader.read(CRC_FIELD_BITS));
                current += length;
                break;
            }
            case V5EntryType::Stored:
                entry.length = header.hunk_size & ENTRY_LENGTH_MASK;
                entry.crc = std::uint16_t(reader.read(CRC_FIELD_BITS));
                current += header.hunk_size;
                break;
            case V5EntryType::CopyHunk:
                entry.offset = read_field(reader, map_header.self_bits);
                last_copy = std::uint32_t(entry.offset);
                break;
            case V5EntryType::FromParent:
                entry.offset = read_field(reader, map_header.parent_bits);
                last_parent = entry.offset;
                break;
            case V5EntryType::CopySame:
                entry.type = std::uint8_t(V5EntryType::CopyHunk);
                entry.offset = last_copy;
                break;
            case V5EntryType::CopyNext:
                entry.type = std::uint8_t(V5EntryType::CopyHunk);
                entry.offset = ++last_copy;
                break;
            case V5EntryType::FromParentAtHunk:
                entry.type = std::uint8_t(V5EntryType::FromParent);
                entry.offset = std::uint64_t(i) * header.hunk_size / header.unit_size;
                last_parent = entry.offset;
                break;
            case V5EntryType::FromParentSame:
                entry.type = std::uint8_t(V5EntryType::FromParent);
                entry.offset = last_parent;
                break;
            case V5EntryType::FromParentNext:
                entry.type = std::uint8_t(V5EntryType::FromParent);
                entry.offset = last_parent + units_per_hunk;
                last_parent = entry.offset;
                break;
            default:  // 14 and 15 mean nothing; they stay as they are and fail the CRC
                break;
        }
        v5_entry_store(raw_map, i, entry);
    }
}

ErrorCode load_compressed_map(ChdImage* image) {
    const ImageHeader& header = image->header;

    std::uint8_t header_bytes[V5_MAP_HEADER_BYTES];
    if (!source_read_at(image, header.map_offset, header_bytes, sizeof header_bytes)) {
        return ErrorCode::ReadError;
    }
    const MapHeaderV5 map_header = parse_map_header(header_bytes);
    // Checked before anything is allocated, so a hostile length is bounded by the file size.
    if (!ends_before_file_end(header.map_offset, map_header.compressed_length,
                              image->file_size)) {
        return ErrorCode::InvalidFile;
    }

    std::unique_ptr<std::uint8_t[], FreeDeleter> packed(static_cast<std::uint8_t*>(
        std::malloc(std::max<std::size_t>(map_header.compressed_length, 1))));
    if (!packed) return ErrorCode::OutOfMemory;
    if (!source_read_at(image, header.map_offset + V5_MAP_HEADER_BYTES, packed.get(),
                        map_header.compressed_length)) {
        return ErrorCode::ReadError;
    }

    std::unique_ptr<BitReader, BitReaderDeleter> reader(
        BitReader::create(packed.get(), map_header.compressed_length));
    if (!reader) return ErrorCode::OutOfMemory;
    const std::uint64_t size = std::uint64_t(header.map_entry_count) * V5_MAP_ENTRY_BYTES;
    std::uint8_t* raw_map = allocate_raw_map(image, size);
    if (!raw_map) return ErrorCode::OutOfMemory;
    std::unique_ptr<HuffmanDecoder, DecoderDeleter> decoder(
        HuffmanDecoder::create(V5_MAP_SYMBOLS, V5_MAP_CODE_BITS));
    if (!decoder) return ErrorCode::OutOfMemory;

    if (decoder->read_tree_rle(*reader) != HuffmanResult::Ok) return ErrorCode::DecompressionError;
    if (const ErrorCode e = expand_types(*reader, *decoder, raw_map, header.map_entry_count);
        e != ErrorCode::NoError) {
        return e;
    }
    expand_fields(*reader, map_header, header, raw_map);

    // Over the whole expanded map, which may exceed what a 32-bit count reaches.
    if (crc16_ccitt_update(CRC16_CCITT_INITIAL, raw_map, size) != map_header.map_crc) {
        return ErrorCode::DecompressionError;
    }
    return ErrorCode::NoError;
}

}  // namespace

V5MapEntry v5_entry_at(const std::uint8_t* raw_map, std::uint32_t index) {
    const std::uint8_t* p = raw_map + std::uint64_t(index) * V5_MAP_ENTRY_BYTES;
    return V5MapEntry{p[0], get_be24(p + 1), get_be48(p + 4), get_be16(p + 10)};
}

void v5_entry_store(std::uint8_t* raw_map, std::uint32_t index, const V5MapEntry& entry) {
    std::uint8_t* p = raw_map + std::uint64_t(index) * V5_MAP_ENTRY_BYTES;
    p[0] = entry.type;
    put_be(p + 1, entry.length, 3);
    put_be(p + 4, entry.offset, 6);
    put_be(p + 10, entry.crc, 2);
}

ErrorCode load_map_v5(ChdImage* image) {
    // The entry size follows from the form (and read_header sets map_entry_size to match);
    // the expansion writes 12-byte entries whatever the header field says.
    if (image->header.compressors[0] == 0) return load_plain_map(image);
    return load_compressed_map(image);
}

}  // namespace chd
