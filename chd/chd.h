// SPDX-License-Identifier: BSD-3-Clause
// Public interface of the read-only CHD image library.
//
// A CHD file is a sequence of fixed-size hunks, each compressed on its own, with a hunk map
// and a chain of typed metadata records beside them. This header is all a caller needs: the
// result codes, the normalised header, the byte-source tables through which every file read
// flows, and the image_ operations. ChdImage is opaque; its layout lives in chd/image.h.
//
// Ownership, in short:
//  * After a successful open the image owns the byte source's release (its `close` runs at
//    image_close) and the parent image (closed together with the child).
//  * A failed open that got as far as creating the image record (anything but a null ops table,
//    a bad parent, a bad argument of the path or callback variant, or an exhausted heap for the
//    record itself) has already called the source's `close` and closed the parent. The caller
//    must not close either again.
//  * Results beyond the ErrorCode go back through caller-supplied places, which are written
//    only on success.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/error.h"
#include "base/export.h"
#include "base/tag.h"

// The library's version; the build reads it from here. The major number is the shared
// library's soname version and changes only when the interface breaks.
#define CHD_VERSION_MAJOR 1
#define CHD_VERSION_MINOR 0
#define CHD_VERSION_PATCH 0
#define CHD_VERSION_STRING "1.0.0"

namespace chd {

inline constexpr std::uint32_t METADATA_ANY_TAG = 0;
inline constexpr std::uint32_t TAG_GDDD = make_tag('G', 'D', 'D', 'D');
inline constexpr std::uint32_t TAG_CHCD = make_tag('C', 'H', 'C', 'D');
inline constexpr std::uint32_t TAG_CHTR = make_tag('C', 'H', 'T', 'R');
inline constexpr std::uint32_t TAG_CHT2 = make_tag('C', 'H', 'T', '2');
inline constexpr std::uint32_t TAG_CHGT = make_tag('C', 'H', 'G', 'T');
inline constexpr std::uint32_t TAG_CHGD = make_tag('C', 'H', 'G', 'D');

// ---- Byte sources -------------------------------------------------------------------------
//
// The container reads only through these four operations. It always calls `read` with an
// item size of 1 right after a `seek` with origin 0 to an absolute offset.
struct ByteSourceOps {
    // Total size in bytes; 0 or less counts as failure.
    std::int64_t (*size)(void* handle);
    // Number of whole items read.
    std::uint64_t (*read)(void* buffer, std::uint64_t item_size, std::uint64_t item_count,
                          void* handle);
    // Called once, when the image that owns the handle is closed; the result is ignored.
    std::int32_t (*close)(void* handle);
    // 0 on success; origin 0 from the start, 1 from the current position, 2 from the end.
    std::int32_t (*seek)(void* handle, std::int64_t offset, std::int32_t origin);
};

// Callbacks supplied by a caller for image_open_callbacks and image_read_header_callbacks.
// The caller owns the structure and keeps it alive and unchanged while any image opened
// through it is open. Each callback receives the structure itself in the handle's place.
struct SourceCallbacks {
    std::uintptr_t user_slot;  // the caller's own; the container never touches it
    std::int64_t (*size)(SourceCallbacks* callbacks);
    std::uint64_t (*read)(void* buffer, std::uint64_t item_size, std::uint64_t item_count,
                          SourceCallbacks* callbacks);
    std::int32_t (*close)(SourceCallbacks* callbacks);
    std::int32_t (*seek)(SourceCallbacks* callbacks, std::int64_t offset, std::int32_t origin);
};

// The container's own tables. The two stream tables differ only in `close`: the first does
// nothing, the second closes the stream. Their `seek` leaves out the C library's seek when the
// stream already stands at the target offset, was last read from and is not at its end; it
// then also leaves characters pushed back with ungetc in place (the container's first call on
// a stream is always `size`, whose seeks discard them).
extern CHD_API const ByteSourceOps stream_ops_keep_open;
extern CHD_API const ByteSourceOps stream_ops_owning;
extern CHD_API const ByteSourceOps callback_ops;

// ---- Header -------------------------------------------------------------------------------

namespace HeaderFlag {
inline constexpr std::uint32_t HasParent = 0x1;  // the image stores differences to a parent
inline constexpr std::uint32_t Writeable = 0x2;  // the image may be opened for writing
}  // namespace HeaderFlag

// The header of any version 1 to 5, normalised. Plain data; fields a version lacks are zero.
struct ImageHeader {
    std::uint32_t header_length;
    std::uint32_t version;
    std::uint32_t flags;           // versions 1-4
    std::uint32_t compressors[4];  // versions 1-4 fill slot 0 only
    std::uint32_t hunk_size;
    std::uint32_t hunk_count;
    std::uint64_t logical_size;
    std::uint64_t metadata_offset;  // 0: no metadata
    std::uint64_t map_offset;       // version 5
    std::uint8_t md5[16];           // versions 1-3
    std::uint8_t parent_md5[16];    // versions 1-3
    std::uint8_t sha1[20];          // versions 3-5
    std::uint8_t raw_sha1[20];      // versions 4-5
    std::uint8_t parent_sha1[20];   // versions 3-5
    std::uint32_t unit_size;
    std::uint64_t unit_count;
    std::uint32_t map_entry_count;  // version 5
    std::uint32_t map_entry_size;   // version 5: 12 with codecs, else 4
    std::uint8_t* raw_map;          // version 5: the expanded map, owned by the open image
    std::uint32_t cylinders;        // versions 1-2
    std::uint32_t sectors_per_track;
    std::uint32_t heads;
    std::uint32_t sectors_per_hunk;
};

// ---- Images -------------------------------------------------------------------------------

struct ChdImage;

enum class OpenMode : std::int32_t {
    Read = 1,       // the only mode that opens an image
    ReadWrite = 2,  // always refused
};

// Opens an image through a caller's operations table. On NoError *image receives the new
// image; otherwise *image is not written. Null ops or a parent that is not an open image:
// InvalidParameter with nothing touched. Any later failure has closed the handle (through
// ops->close) and the parent.
CHD_API ErrorCode image_open_source(const ByteSourceOps* ops, void* handle, OpenMode mode,
                                    ChdImage* parent, ChdImage** image);
// As image_open_source over an open binary stream; the stream is never closed by the image.
// A null stream: InvalidParameter with nothing touched.
CHD_API ErrorCode image_open_stream(std::FILE* stream, OpenMode mode, ChdImage* parent,
                                    ChdImage** image);
// As image_open_source over caller callbacks. Null callbacks: InvalidParameter.
CHD_API ErrorCode image_open_callbacks(SourceCallbacks* callbacks, OpenMode mode,
                                       ChdImage* parent, ChdImage** image);
// Opens the file at a narrow path ("rb"); the image owns and closes the stream. Mode other
// than Read, or a null path: InvalidParameter. A file that cannot be opened: FileNotFound.
CHD_API ErrorCode image_open_path(const char* path, OpenMode mode, ChdImage* parent,
                                  ChdImage** image);

// Releases everything the image owns, its byte source's handle and its parent included.
// A null image, or a pointer that is not an open image, is ignored.
CHD_API void image_close(ChdImage* image);

// The image's own header, valid until image_close; null for a null or closed image.
CHD_API const ImageHeader* image_header(const ChdImage* image);

// Reads the whole file into memory so that later hunk reads need no file access.
CHD_API ErrorCode image_precache(ChdImage* image);

// The SourceCallbacks of an image opened with image_open_callbacks; null otherwise.
CHD_API SourceCallbacks* image_source_callbacks(const ChdImage* image);

// Header-only reads: read and check the header without opening the image. On NoError the
// whole header is copied to *header (its raw_map is null); otherwise *header is untouched.
// None of them calls the source's close; image_read_header_path closes its own stream.
// A null ops, callbacks, stream or path: InvalidParameter.
CHD_API ErrorCode image_read_header_source(const ByteSourceOps* ops, void* handle,
                                           ImageHeader* header);
CHD_API ErrorCode image_read_header_callbacks(SourceCallbacks* callbacks, ImageHeader* header);
CHD_API ErrorCode image_read_header_stream(std::FILE* stream, ImageHeader* header);
CHD_API ErrorCode image_read_header_path(const char* path, ImageHeader* header);

// Finds the index-th metadata entry with the tag (METADATA_ANY_TAG matches all) and copies
// up to buffer_length bytes of its data into buffer; nothing is added after them. The three
// places may be null and are written only on NoError: the full data length, the tag, the
// entry's flag byte. MetadataNotFound when there is no such entry.
CHD_API ErrorCode image_metadata(ChdImage* image, std::uint32_t tag, std::uint32_t index,
                                 void* buffer, std::uint32_t buffer_length,
                                 std::uint32_t* result_length, std::uint32_t* result_tag,
                                 std::uint8_t* result_flags);

// Decodes hunk hunk_index into buffer, which must hold hunk_size bytes. After a failure the
// buffer may hold partial data and the image stays usable.
CHD_API ErrorCode image_read_hunk(ChdImage* image, std::uint32_t hunk_index, void* buffer);

}  // namespace chd
