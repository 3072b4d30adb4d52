// SPDX-License-Identifier: BSD-3-Clause
// Opening and closing images, and precaching a whole file.
//
// The open acquires, in order: the record, the file size, the header, the hunk map, the
// compressed-data buffer and the codec states. From the moment the record exists it owns the
// byte source's release and the parent, so every refusal after that point runs the one close
// procedure on the partly built image: there is a single way out that releases everything.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chd/image.h"

namespace chd {

namespace {

// Two digests disagree only when both are present (not all zero) and differ.
bool digests_conflict(const std::uint8_t* wanted, const std::uint8_t* actual, std::size_t length) {
    return !is_all_zero(wanted, length) && !is_all_zero(actual, length) &&
           std::memcmp(wanted, actual, length) != 0;
}

ErrorCode check_parent(const ChdImage* image) {
    const ImageHeader& h = image->header;
    if (image->parent != nullptr) {
        const ImageHeader& p = image->parent->header;
        if (digests_conflict(h.parent_md5, p.md5, sizeof h.parent_md5)) return ErrorCode::InvalidParent;
        if (digests_conflict(h.parent_sha1, p.sha1, sizeof h.parent_sha1)) return ErrorCode::InvalidParent;
        return ErrorCode::NoError;
    }
    if (h.version < 5 && (h.flags & HeaderFlag::HasParent)) return ErrorCode::RequiresParent;
    if (h.version == 5 && !is_all_zero(h.parent_sha1, sizeof h.parent_sha1)) return ErrorCode::RequiresParent;
    return ErrorCode::NoError;
}

// Everything of the open after the record exists; any failure is returned and the caller
// closes the image.
ErrorCode open_steps(ChdImage* image, OpenMode mode) {
    image->file_size = image->source.ops->size(image->source.handle);
    if (image->file_size <= 0) return ErrorCode::InvalidFile;

    ErrorCode result = read_header(image);
    if (result != ErrorCode::NoError) return result;

    if (mode == OpenMode::ReadWrite) {
        // Writing is not supported; the codes tell why an image could not be opened so.
        if (!(image->header.flags & HeaderFlag::Writeable)) return ErrorCode::FileNotWriteable;
        return ErrorCode::UnsupportedVersion;
    }

    result = check_parent(image);
    if (result != ErrorCode::NoError) return result;

    result = image->header.version < 5 ? load_map_v1_v4(image) : load_map_v5(image);
    if (result != ErrorCode::NoError) return result;

    image->compressed_buffer = static_cast<std::uint8_t*>(std::malloc(image->header.hunk_size));
    if (image->compressed_buffer == nullptr) return ErrorCode::OutOfMemory;

    return codecs_prepare(image);
}

// The open proper. `handle_taken` tells the caller whether the image took over the handle's
// release (it has, from the moment the record exists, whatever the result).
ErrorCode open_image(const ByteSourceOps* ops, void* handle, OpenMode mode, ChdImage* parent,
                     ChdImage** image, bool& handle_taken) {
    handle_taken = false;
    if (ops == nullptr || image == nullptr) return ErrorCode::InvalidParameter;
    if (parent != nullptr && !image_is_live(parent)) return ErrorCode::InvalidParameter;

    // Zero-filled: every pointer starts null and every codec state starts in its empty state.
    auto* created = static_cast<ChdImage*>(std::calloc(1, sizeof(ChdImage)));
    if (created == nullptr) return ErrorCode::OutOfMemory;
    created->cookie = IMAGE_COOKIE;
    created->parent = parent;
    created->source = {ops, handle};
    handle_taken = true;

    const ErrorCode result = open_steps(created, mode);
    if (result != ErrorCode::NoError) {
        image_close(created);
        return result;
    }
    *image = created;
    return ErrorCode::NoError;
}

}  // namespace

bool image_is_live(const ChdImage* image) {
    return image != nullptr && image->cookie == IMAGE_COOKIE;
}

ErrorCode image_open_source(const ByteSourceOps* ops, void* handle, OpenMode mode,
                            ChdImage* parent, ChdImage** image) {
    bool handle_taken = false;
    return open_image(ops, handle, mode, parent, image, handle_taken);
}

ErrorCode image_open_stream(std::FILE* stream, OpenMode mode, ChdImage* parent, ChdImage** image) {
    if (stream == nullptr) return ErrorCode::InvalidParameter;
    return image_open_source(&stream_ops_keep_open, stream, mode, parent, image);
}

ErrorCode image_open_callbacks(SourceCallbacks* callbacks, OpenMode mode, ChdImage* parent,
                               ChdImage** image) {
    if (callbacks == nullptr) return ErrorCode::InvalidParameter;
    return image_open_source(&callback_ops, callbacks, mode, parent, image);
}

ErrorCode image_open_path(const char* path, OpenMode mode, ChdImage* parent, ChdImage** image) {
    if (mode != OpenMode::Read || path == nullptr || image == nullptr)
        return ErrorCode::InvalidParameter;
    // The file comes first: a path that cannot be opened is FileNotFound whatever the parent
    // is. A parent that is no image is refused by the open proper, before it takes anything.
    std::FILE* stream = open_for_reading(path);
    if (stream == nullptr) return ErrorCode::FileNotFound;
    // The caller never sees this stream: if no image took it over, it is closed here.
    bool handle_taken = false;
    const ErrorCode result =
        open_image(&stream_ops_owning, stream, OpenMode::Read, parent, image, handle_taken);
    if (!handle_taken) std::fclose(stream);
    return result;
}

void image_close(ChdImage* image) {
    // A chain of parents is closed from child to ancestor, iteratively. The record stops
    // being an image before anything is released, so that a stale pointer to it is refused by
    // every later call for as long as its memory is not reused.
    while (image_is_live(image)) {
        image->cookie = 0;
        codecs_release(image);
        std::free(image->header.raw_map);
        std::free(image->compressed_buffer);
        std::free(image->hunk_map);
        if (image->source.ops != nullptr) (void)image->source.ops->close(image->source.handle);
        std::free(image->file_data);
        ChdImage* parent = image->parent;
        std::free(image);
        image = parent;
    }
}

const ImageHeader* image_header(const ChdImage* image) {
    if (!image_is_live(image)) return nullptr;
    return &image->header;
}

ErrorCode image_precache(ChdImage* image) {
    if (!image_is_live(image)) return ErrorCode::InvalidParameter;
    if (image->file_data != nullptr) return ErrorCode::NoError;
    const auto size = std::uint64_t(image->file_size);
    if (size > SIZE_MAX) return ErrorCode::OutOfMemory;
    auto* data = static_cast<std::uint8_t*>(std::malloc(std::size_t(size)));
    if (data == nullptr) return ErrorCode::OutOfMemory;
    if (!source_read_at(image, 0, data, size)) {
        std::free(data);
        return ErrorCode::ReadError;
    }
    image->file_data = data;
    return ErrorCode::NoError;
}

}  // namespace chd
