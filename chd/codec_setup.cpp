// SPDX-License-Identifier: BSD-3-Clause
// Preparing the codecs an image's header names when it opens, and releasing them at close.
//
// Versions 1-4 name one codec (slot 0), possibly by a legacy number that means Deflate.
// Version 5 names up to four; a codec named by several slots shares one state and is
// initialised, and later freed, once. Each state is allocated zero-filled with the size that
// the codec's row gives, so the container knows nothing of any codec's state record.
#include <cstdlib>

#include "chd/image.h"

namespace chd {

namespace {

// The first earlier slot with the same row as slot `slot`, or -1.
int earlier_slot(const ChdImage* image, int slot) {
    for (int earlier = 0; earlier < slot; ++earlier)
        if (image->codecs[earlier] == image->codecs[slot]) return earlier;
    return -1;
}

// Allocates and initialises the state of the row in `slot`. The state is recorded before init
// runs, so that the close releases what a failing init left behind.
ErrorCode prepare_slot(ChdImage* image, int slot) {
    const CodecDescriptor* codec = image->codecs[slot];
    if (codec->init == nullptr) return ErrorCode::NoError;
    void* state = std::calloc(1, codec->state_size);
    if (state == nullptr) return ErrorCode::OutOfMemory;
    image->codec_state[slot] = state;
    return codec->init(state, image->header.hunk_size);
}

}  // namespace

ErrorCode codecs_prepare(ChdImage* image) {
    const ImageHeader& h = image->header;
    const int slots = h.version < 5 ? 1 : 4;
    for (int slot = 0; slot < slots; ++slot) {
        const CodecDescriptor* codec = find_codec(h.compressors[slot]);
        if (codec == nullptr) return ErrorCode::UnsupportedFormat;
        image->codecs[slot] = codec;
        const int earlier = earlier_slot(image, slot);
        if (earlier >= 0) {
            image->codec_state[slot] = image->codec_state[earlier];
            continue;
        }
        // The legacy numbers name Deflate only in the headers of versions 1-4.
        if (h.version == 5 &&
            (codec->type == CODEC_LEGACY_ZLIB || codec->type == CODEC_LEGACY_ZLIB_PLUS))
            return ErrorCode::UnsupportedFormat;
        const ErrorCode result = prepare_slot(image, slot);
        if (result != ErrorCode::NoError) return result;
    }
    return ErrorCode::NoError;
}

void codecs_release(ChdImage* image) {
    for (int slot = 0; slot < 4; ++slot) {
        void* state = image->codec_state[slot];
        if (state == nullptr || earlier_slot(image, slot) >= 0) continue;
        const CodecDescriptor* codec = image->codecs[slot];
        if (codec->free != nullptr) codec->free(state);
        std::free(state);
    }
}

}  // namespace chd
