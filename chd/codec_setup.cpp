// Preparing the codecs an image's header names when it opens, and releasing them at close.
//
// Versions 1-4 name one codec (slot 0), possibly by a legacy number that means Deflate.
// Version 5 names up to four; a codec named by several slots shares one state and is
// initialised, and later freed, once.
#include "chd/image.h"

namespace {

// True when slot `slot` repeats the row of an earlier slot.
bool seen_before(const ChdImage* image, int slot) {
    for (int earlier = 0; earlier < slot; ++earlier)
        if (image->codecs[earlier] == image->codecs[slot]) return true;
    return false;
}

}  // namespace

void* slot_state(ChdImage* image, const CodecDescriptor* codec) {
    if (codec == nullptr) return nullptr;
    if (image->header.version < 5 &&
        (codec->type == CODEC_LEGACY_ZLIB || codec->type == CODEC_LEGACY_ZLIB_PLUS))
        return &image->codec_state.zlib;
    return codec_state_for(&image->codec_state, codec->type);
}

ErrorCode codecs_prepare(ChdImage* image) {
    const ImageHeader& h = image->header;
    if (h.version < 5) {
        const CodecDescriptor* codec = find_codec(h.compressors[0]);
        if (codec == nullptr) return ErrorCode::UnsupportedFormat;
        image->codecs[0] = codec;
        if (codec->init == nullptr) return ErrorCode::NoError;
        return codec->init(slot_state(image, codec), h.hunk_size);
    }
    for (int slot = 0; slot < 4; ++slot) {
        const CodecDescriptor* codec = find_codec(h.compressors[slot]);
        if (codec == nullptr) return ErrorCode::UnsupportedFormat;
        image->codecs[slot] = codec;
        if (seen_before(image, slot) || codec->init == nullptr) continue;
        void* state = slot_state(image, codec);
        if (state == nullptr) return ErrorCode::UnsupportedFormat;  // legacy numbers
        const ErrorCode result = codec->init(state, h.hunk_size);
        if (result != ErrorCode::NoError) return result;
    }
    return ErrorCode::NoError;
}

void codecs_release(ChdImage* image) {
    const ImageHeader& h = image->header;
    if (h.version < 5) {
        const CodecDescriptor* codec = image->codecs[0];
        if (codec == nullptr || codec->free == nullptr) return;
        codec->free(slot_state(image, codec));
        return;
    }
    for (int slot = 0; slot < 4; ++slot) {
        const CodecDescriptor* codec = image->codecs[slot];
        if (codec == nullptr || codec->free == nullptr || seen_before(image, slot)) continue;
        void* state = slot_state(image, codec);
        if (state != nullptr) codec->free(state);
    }
}
