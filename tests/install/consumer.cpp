// SPDX-License-Identifier: BSD-3-Clause
// A program outside the project, built by the install test against an installed copy of the
// library: it opens a CD image, prints what it finds and writes the 2048 user bytes of every
// MODE1_RAW frame of every hunk (at offset 16 of each 2448-byte frame) to OUTPUT.
//
//   consumer IMAGE.chd OUTPUT      status 0, or 1 with the library's message on stderr
#include <chd/chd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr std::uint32_t FRAME_BYTES = 2448;
constexpr std::uint32_t USER_DATA_OFFSET = 16;
constexpr std::uint32_t USER_DATA_BYTES = 2048;

int fail(const char* what, chd::ErrorCode code) {
    std::fprintf(stderr, "consumer: %s: %s\n", what, chd::error_text(std::uint32_t(code)));
    return 1;
}

int copy_user_data(chd::ChdImage* image, std::FILE* output) {
    const chd::ImageHeader* header = chd::image_header(image);
    char track[256] = {};
    std::uint32_t track_length = 0;
    const chd::ErrorCode found = chd::image_metadata(image, chd::TAG_CHT2, 0, track,
                                                     sizeof track - 1, &track_length, nullptr,
                                                     nullptr);
    if (found != chd::ErrorCode::NoError) return fail("track metadata", found);
    if (track_length >= sizeof track) track_length = sizeof track - 1;
    track[track_length] = '\0';
    std::printf("chd %s: version %u, %u hunks of %u bytes, %s\n", CHD_VERSION_STRING,
                header->version, header->hunk_count, header->hunk_size, track);

    std::vector<unsigned char> hunk(header->hunk_size);
    for (std::uint32_t index = 0; index < header->hunk_count; ++index) {
        const chd::ErrorCode read = chd::image_read_hunk(image, index, hunk.data());
        if (read != chd::ErrorCode::NoError) return fail("hunk", read);
        for (std::size_t frame = 0; frame + FRAME_BYTES <= hunk.size(); frame += FRAME_BYTES)
            if (std::fwrite(&hunk[frame + USER_DATA_OFFSET], 1, USER_DATA_BYTES, output) !=
                USER_DATA_BYTES)
                return fail("output", chd::ErrorCode::WriteError);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: consumer IMAGE.chd OUTPUT\n");
        return 2;
    }
    chd::ChdImage* image = nullptr;
    const chd::ErrorCode opened =
        chd::image_open_path(argv[1], chd::OpenMode::Read, nullptr, &image);
    if (opened != chd::ErrorCode::NoError) return fail(argv[1], opened);
    std::FILE* output = std::fopen(argv[2], "wb");
    int status = output != nullptr ? copy_user_data(image, output)
                                   : fail(argv[2], chd::ErrorCode::CantCreateFile);
    if (output != nullptr && std::fclose(output) != 0 && status == 0)
        status = fail(argv[2], chd::ErrorCode::WriteError);
    chd::image_close(image);
    return status;
}
