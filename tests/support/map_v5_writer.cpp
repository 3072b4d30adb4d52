// SPDX-License-Identifier: BSD-3-Clause
// Encoder of the bit-packed version 5 hunk map.
//
// The encoder runs the reader's two passes backwards. For every entry it keeps the same state
// the reader keeps (the running data offset, the last copied hunk, the last parent unit) and
// picks the stream symbol whose expansion gives exactly this entry; it then folds runs of equal
// stream symbols into repeat symbols (a repeat repeats the last symbol that was not a repeat,
// shortcut symbols included, and each repeated entry is expanded afresh). The Huffman code of
// the symbols comes from HuffmanDecoder::tree_from_histogram, the decoder's own encoder side,
// so the code lengths are the ones an authoring tool derives.
#include "support/map_v5_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "bits/huffman.h"
#include "base/byte_order.h"
#include "support/bit_writer.h"

using namespace chd;


namespace testimg {

namespace {

constexpr std::uint32_t LENGTH_LIMIT = 1u << 24;             // an entry keeps 24 bits
constexpr std::uint64_t OFFSET_LIMIT = std::uint64_t{1} << 48;  // and 48 bits of offset
constexpr int CRC_FIELD_BITS = 16;
constexpr int MAX_FIELD_BITS = 255;  // a width is one byte of the map header

// Runs of the type symbols: RepeatShort covers 3 to 18 entries (count symbol k = run - 3),
// RepeatLong 19 to 274 (count symbols h, l with 16 h + l = run - 19).
constexpr std::size_t SHORT_RUN_MIN = 3;
constexpr std::size_t LONG_RUN_MIN = 19;
constexpr std::size_t LONG_RUN_MAX = 274;
constexpr std::size_t LONG_RUN_HIGH = 16;

// RLE form of the code lengths for a 16-symbol, 8-bit code: 4-bit values, 1 escapes a pair
// (length, run - 3); a run covers 3 to 18 equal lengths.
constexpr int RLE_WIDTH = 4;
constexpr std::uint32_t RLE_ESCAPE = 1;
constexpr std::size_t RLE_MIN_RUN = 3;
constexpr std::size_t RLE_MAX_RUN = (std::size_t{1} << RLE_WIDTH) + 2;

// Map header: compressed length (4 bytes), first offset (6), map CRC (2), the three widths.
constexpr std::size_t MAP_HEADER_COMPRESSED_LENGTH = 0;
constexpr std::size_t MAP_HEADER_FIRST_OFFSET = 4;
constexpr std::size_t MAP_HEADER_CRC = 10;
constexpr std::size_t MAP_HEADER_LENGTH_BITS = 12;
constexpr std::size_t MAP_HEADER_SELF_BITS = 13;
constexpr std::size_t MAP_HEADER_PARENT_BITS = 14;

enum class FieldKind { Length, Crc, Self, Parent };

struct Field {
    FieldKind kind;
    std::uint64_t value;
};

struct Plan {
    std::vector<std::uint8_t> symbols;  // the type-symbol stream, runs folded
    std::vector<Field> fields;          // in hunk order
    std::uint64_t first_offset = 0;
    std::uint16_t map_crc = 0;
    int length_bits = 0;
    int self_bits = 0;
    int parent_bits = 0;
};

[[noreturn]] void refuse(std::size_t index, const std::string& why) {
    throw std::invalid_argument("encode_map_v5: entry " + std::to_string(index) + ": " + why);
}

bool is_data_type(std::uint8_t type) { return type <= std::uint8_t(V5EntryType::Stored); }

std::uint8_t symbol(V5EntryType type) { return std::uint8_t(type); }

int width_for(std::uint64_t max_value, int minimum) {
    if (minimum < 0 || minimum > MAX_FIELD_BITS) {
        throw std::invalid_argument("encode_map_v5: field width out of range");
    }
    return std::max(int(std::bit_width(max_value)), minimum);
}

// Chooses each entry's stream symbol and fields, mirroring the reader's second pass.
std::vector<std::uint8_t> choose_symbols(const V5MapInput& input, Plan& plan) {
    if (input.hunk_size == 0 || input.unit_size == 0) {
        throw std::invalid_argument("encode_map_v5: hunk_size and unit_size must not be 0");
    }
    const std::uint32_t units_per_hunk = input.hunk_size / input.unit_size;
    const auto first_data =
        std::find_if(input.entries.begin(), input.entries.end(),
                     [](const V5MapEntry& e) { return is_data_type(e.type); });
    plan.first_offset =
        first_data != input.entries.end() ? first_data->offset : input.first_offset;
    if (plan.first_offset >= OFFSET_LIMIT) refuse(0, "first_offset beyond 48 bits");

    std::uint64_t current = plan.first_offset;
    std::uint32_t last_copy = 0;
    std::uint64_t last_parent = 0;
    std::uint64_t max_length = 0, max_self = 0, max_parent = 0;
    std::vector<std::uint8_t> stream;
    stream.reserve(input.entries.size());

    for (std::size_t i = 0; i < input.entries.size(); ++i) {
        const V5MapEntry& entry = input.entries[i];
        const auto type = V5EntryType(entry.type);
        if (is_data_type(entry.type)) {
            if (entry.offset != current) refuse(i, "data does not follow the previous hunk's");
            if (entry.length >= LENGTH_LIMIT) refuse(i, "length beyond 24 bits");
            if (type == V5EntryType::Stored) {
                // The expanded entry keeps the low 24 bits of the hunk size.
                if (entry.length != input.hunk_size % LENGTH_LIMIT) refuse(i, "stored length is not hunk_size");
                plan.fields.push_back({FieldKind::Crc, entry.crc});
                current += input.hunk_size;
            } else {
                plan.fields.push_back({FieldKind::Length, entry.length});
                plan.fields.push_back({FieldKind::Crc, entry.crc});
                max_length = std::max<std::uint64_t>(max_length, entry.length);
                current += entry.length;
            }
            if (current >= OFFSET_LIMIT) refuse(i, "data beyond 48 bits of offset");
            stream.push_back(entry.type);
            continue;
        }
        if (type != V5EntryType::CopyHunk && type != V5EntryType::FromParent) {
            refuse(i, "type " + std::to_string(entry.type) + " is not an expanded entry type");
        }
        if (entry.length != 0 || entry.crc != 0) refuse(i, "a reference has no length or CRC");
        if (entry.offset >= OFFSET_LIMIT) refuse(i, "reference beyond 48 bits");
        const std::uint64_t x = entry.offset;

        if (type == V5EntryType::CopyHunk) {
            if (input.shortcuts && x == last_copy) {
                stream.push_back(symbol(V5EntryType::CopySame));
            } else if (input.shortcuts && x == std::uint32_t(last_copy + 1)) {
                stream.push_back(symbol(V5EntryType::CopyNext));
                ++last_copy;
            } else {
                stream.push_back(symbol(V5EntryType::CopyHunk));
                plan.fields.push_back({FieldKind::Self, x});
                max_self = std::max(max_self, x);
                last_copy = std::uint32_t(x);
            }
            continue;
        }
        const std::uint64_t at_hunk = std::uint64_t(i) * input.hunk_size / input.unit_size;
        if (input.shortcuts && x == at_hunk) {
            stream.push_back(symbol(V5EntryType::FromParentAtHunk));
            last_parent = x;
        } else if (input.shortcuts && x == last_parent) {
            stream.push_back(symbol(V5EntryType::FromParentSame));
        } else if (input.shortcuts && x == last_parent + units_per_hunk) {
            stream.push_back(symbol(V5EntryType::FromParentNext));
            last_parent = x;
        } else {
            stream.push_back(symbol(V5EntryType::FromParent));
            plan.fields.push_back({FieldKind::Parent, x});
            max_parent = std::max(max_parent, x);
            last_parent = x;
        }
    }

    plan.length_bits = width_for(max_length, input.min_length_bits);
    plan.self_bits = width_for(max_self, input.min_self_bits);
    plan.parent_bits = width_for(max_parent, input.min_parent_bits);
    return stream;
}

// Folds runs of equal stream symbols into repeat symbols. A repeat stands for entries of the
// last literal symbol, which starts as Codec0, so a run at the very start of Codec0 entries
// needs no literal first.
std::vector<std::uint8_t> fold_runs(const std::vector<std::uint8_t>& stream, bool shortcuts) {
    std::vector<std::uint8_t> out;
    std::uint8_t last = symbol(V5EntryType::Codec0);
    std::size_t i = 0;
    while (i < stream.size()) {
        std::size_t run = 0;
        while (shortcuts && i + run < stream.size() && stream[i + run] == last) ++run;
        if (run >= SHORT_RUN_MIN) {
            const std::size_t take = std::min(run, LONG_RUN_MAX);
            if (take >= LONG_RUN_MIN) {
                out.push_back(symbol(V5EntryType::RepeatLong));
                out.push_back(std::uint8_t((take - LONG_RUN_MIN) / LONG_RUN_HIGH));
                out.push_back(std::uint8_t((take - LONG_RUN_MIN) % LONG_RUN_HIGH));
            } else {
                out.push_back(symbol(V5EntryType::RepeatShort));
                out.push_back(std::uint8_t(take - SHORT_RUN_MIN));
            }
            i += take;
            continue;
        }
        last = stream[i++];
        out.push_back(last);
    }
    return out;
}

Plan make_plan(const V5MapInput& input) {
    const std::uint64_t map_bytes = std::uint64_t(input.entries.size()) * V5_MAP_ENTRY_BYTES;
    if (map_bytes > UINT32_MAX) throw std::invalid_argument("encode_map_v5: too many entries");

    Plan plan;
    const std::vector<std::uint8_t> stream = choose_symbols(input, plan);
    plan.symbols = fold_runs(stream, input.shortcuts);

    std::vector<std::uint8_t> expanded(map_bytes);
    for (std::size_t i = 0; i < input.entries.size(); ++i) {
        v5_entry_store(expanded.data(), std::uint32_t(i), input.entries[i]);
    }
    plan.map_crc = crc16_ccitt(expanded.data(), std::uint32_t(map_bytes));
    return plan;
}

struct DecoderDeleter {
    void operator()(HuffmanDecoder* decoder) const { HuffmanDecoder::destroy(decoder); }
};

// The code lengths in the RLE form that HuffmanDecoder::read_tree_rle reads.
void write_lengths_rle(BitWriter& out, const HuffmanDecoder& code) {
    std::size_t i = 0;
    while (i < code.code_count) {
        const std::uint8_t length = code.nodes[i].length;
        std::size_t run = 1;
        while (i + run < code.code_count && code.nodes[i + run].length == length) ++run;
        if (length == RLE_ESCAPE) {  // 1 itself is sent escaped, as the pair 1, 1
            out.write(RLE_ESCAPE, RLE_WIDTH);
            out.write(RLE_ESCAPE, RLE_WIDTH);
            ++i;
        } else if (run >= RLE_MIN_RUN) {
            const std::size_t take = std::min(run, RLE_MAX_RUN);
            out.write(RLE_ESCAPE, RLE_WIDTH);
            out.write(length, RLE_WIDTH);
            out.write(take - RLE_MIN_RUN, RLE_WIDTH);
            i += take;
        } else {
            out.write(length, RLE_WIDTH);
            ++i;
        }
    }
}

// A field wider than 64 bits carries leading zeros: the reader keeps its low 64 bits.
void write_field(BitWriter& out, std::uint64_t value, int width) {
    constexpr int VALUE_BITS = 64;
    if (width > VALUE_BITS) {
        out.write(0, width - VALUE_BITS);
        width = VALUE_BITS;
    }
    out.write(value, width);
}

}  // namespace

Bytes encode_map_v5(const V5MapInput& input) {
    const Plan plan = make_plan(input);

    std::array<std::uint32_t, V5_MAP_SYMBOLS> counts{};
    for (const std::uint8_t s : plan.symbols) ++counts[s];
    std::unique_ptr<HuffmanDecoder, DecoderDeleter> code(
        HuffmanDecoder::create(V5_MAP_SYMBOLS, V5_MAP_CODE_BITS));
    if (!code) throw std::bad_alloc();
    code->counts = counts.data();
    if (code->tree_from_histogram() != HuffmanResult::Ok) {
        throw std::logic_error("encode_map_v5: no code for the type symbols");
    }

    BitWriter bits;
    write_lengths_rle(bits, *code);
    for (const std::uint8_t s : plan.symbols) bits.write(code->nodes[s].code, code->nodes[s].length);
    for (const Field& field : plan.fields) {
        switch (field.kind) {
            case FieldKind::Length: write_field(bits, field.value, plan.length_bits); break;
            case FieldKind::Crc: bits.write(field.value, CRC_FIELD_BITS); break;
            case FieldKind::Self: write_field(bits, field.value, plan.self_bits); break;
            case FieldKind::Parent: write_field(bits, field.value, plan.parent_bits); break;
        }
    }
    if (bits.bytes.size() > UINT32_MAX) throw std::invalid_argument("encode_map_v5: map too big");

    // Reserved whole first: growing a 16-byte vector by insert trips a false -Warray-bounds in
    // g++ 12's optimised builds.
    Bytes out;
    out.reserve(V5_MAP_HEADER_BYTES + bits.bytes.size());
    out.resize(V5_MAP_HEADER_BYTES);
    put_be(out.data() + MAP_HEADER_COMPRESSED_LENGTH, bits.bytes.size(), 4);
    put_be(out.data() + MAP_HEADER_FIRST_OFFSET, plan.first_offset, 6);
    put_be(out.data() + MAP_HEADER_CRC, plan.map_crc, 2);
    out[MAP_HEADER_LENGTH_BITS] = std::uint8_t(plan.length_bits);
    out[MAP_HEADER_SELF_BITS] = std::uint8_t(plan.self_bits);
    out[MAP_HEADER_PARENT_BITS] = std::uint8_t(plan.parent_bits);
    out.insert(out.end(), bits.bytes.begin(), bits.bytes.end());
    return out;
}

Bytes encode_map_v5(const std::vector<V5MapEntry>& entries, std::uint64_t first_offset,
                    std::uint32_t hunk_size, std::uint32_t unit_size, bool shortcuts) {
    V5MapInput input;
    input.entries = entries;
    input.first_offset = first_offset;
    input.hunk_size = hunk_size;
    input.unit_size = unit_size;
    input.shortcuts = shortcuts;
    return encode_map_v5(input);
}

std::vector<std::uint8_t> map_v5_symbols(const V5MapInput& input) {
    return make_plan(input).symbols;
}

}  // namespace testimg
