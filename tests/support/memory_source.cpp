// SPDX-License-Identifier: BSD-3-Clause
// Byte-source operations over an in-memory vector, for tests.
#include "support/memory_source.h"

#include <cstring>
#include <utility>


namespace testimg {
namespace {

// Serves the bytes of a MemorySource through two interfaces, a ByteSourceOps table and a
// SourceCallbacks structure whose lambdas forward to the same four functions. Both share the
// source's position and call counters, so a read starts where the last seek or read left off.
// MemoryImage opens an image over its own source member, which ties the image to the life of that
// object.
std::int64_t mem_size(void* handle) {
    auto* source = static_cast<MemorySource*>(handle);
    ++source->size_calls;
    if (source->reported_size >= 0) return source->reported_size;
    return static_cast<std::int64_t>(source->data.size());
}

std::uint64_t mem_read(void* buffer, std::uint64_t item_size, std::uint64_t item_count,
                       void* handle) {
    auto* source = static_cast<MemorySource*>(handle);
    // The counter goes up even when the read is made to fail, and position then stays put. The
    // test for a zero item size also keeps the divisions below defined.
    if (source->read_calls++ == source->fail_read_at || item_size == 0) return 0;
    const std::uint64_t size = source->data.size();
    const std::uint64_t available = source->position < size ? size - source->position : 0;
    std::uint64_t items = item_count;
    // Clamping to whole items before multiplying keeps the byte count within what is left: with 10
    // bytes left, five 4-byte items become 2 and position moves by 8.
    if (items > available / item_size) items = available / item_size;
    if (items != 0) std::memcpy(buffer, source->data.data() + source->position, items * item_size);
    source->position += items * item_size;
    return items;
}

std::int32_t mem_close(void* handle) {
    ++static_cast<MemorySource*>(handle)->close_calls;
    return 0;
}

std::int32_t mem_seek(void* handle, std::int64_t offset, std::int32_t origin) {
    auto* source = static_cast<MemorySource*>(handle);
    if (source->seek_calls++ == source->fail_seek_at) return -1;
    std::int64_t base = 0;
    if (origin == 1) base = static_cast<std::int64_t>(source->position);
    if (origin == 2) base = static_cast<std::int64_t>(source->data.size());
    // A target before the start leaves position unchanged. One past the end is accepted, and
    // mem_read then returns 0 items.
    if (base + offset < 0) return -1;
    source->position = static_cast<std::uint64_t>(base + offset);
    return 0;
}

MemorySource* from(SourceCallbacks* callbacks) {
    return reinterpret_cast<MemorySource*>(callbacks->user_slot);
}

}  // namespace

const ByteSourceOps memory_source_ops = {mem_size, mem_read, mem_close, mem_seek};

SourceCallbacks memory_callbacks(MemorySource* source) {
    SourceCallbacks callbacks{};
    callbacks.user_slot = reinterpret_cast<std::uintptr_t>(source);
    callbacks.size = [](SourceCallbacks* c) { return mem_size(from(c)); };
    callbacks.read = [](void* buffer, std::uint64_t size, std::uint64_t count, SourceCallbacks* c) {
        return mem_read(buffer, size, count, from(c));
    };
    callbacks.close = [](SourceCallbacks* c) { return mem_close(from(c)); };
    callbacks.seek = [](SourceCallbacks* c, std::int64_t offset, std::int32_t origin) {
        return mem_seek(from(c), offset, origin);
    };
    return callbacks;
}

MemoryImage::MemoryImage(std::vector<std::uint8_t> bytes, ChdImage* parent) {
    source.data = std::move(bytes);
    result = image_open_source(&memory_source_ops, &source, OpenMode::Read, parent, &image);
}

MemoryImage::~MemoryImage() { image_close(image); }

ChdImage* MemoryImage::release() {
    ChdImage* taken = image;
    // The bytes stay in this object's source, so it must outlive the image it hands over.
    image = nullptr;
    return taken;
}

// Needs an open image: check result first, and do not call this or read after release.
const ImageHeader& MemoryImage::header() const { return *image_header(image); }

ErrorCode MemoryImage::read(std::uint32_t index, std::vector<std::uint8_t>& out) const {
    out.assign(header().hunk_size, 0xEE);
    return image_read_hunk(image, index, out.data());
}

}  // namespace testimg
