/*
 * Turns the path of a game image into a SHA-256 text. The path is resolved first; then one hash
 * context is fed either the decoded sectors of a CHD or the plain bytes of the file, and closed at
 * the end. The digest depends on the bytes and their order, not on the size of the blocks read.
 * Failures, thrown ones included, come back as false with a message.
 */
#include "mods/image_fingerprint.h"

#include "cdrom/disc_path.h"
#include "cdrom/iso_reader.h"
#include "cdrom/sha256.h"
#include "mods/selection_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

namespace QuarrinV4 {

namespace fs = std::filesystem;

namespace {

// Finishing ends the context, so this comes after the last update.
std::string hex_digest(psx_sha256_ctx& ctx)
{
    std::vector<uint8_t> digest(32);
    psx_sha256_final(&ctx, digest.data());
    return hex_bytes(digest);
}

bool fail(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

}  // namespace

bool sha256_file(const fs::path& path, std::string& out, std::string* error)
{
    out.clear();
    if (path.empty()) return true;
    try {
        // A cue sheet is fingerprinted through the data file it names.
        const DiscPathResolution where = resolve_disc_path(path);
        const fs::path file = where.uses_cue ? where.data_path : where.mount_path;
        std::string ext = file.extension().string();
        // Makes ".CHD" match too. The parameter is unsigned because tolower is undefined for
        // negative characters.
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return (char)std::tolower(c); });
        psx_sha256_ctx ctx;
        psx_sha256_init(&ctx);
        if (ext == ".chd") {
            PS1::ISOReader reader;
            if (!reader.Open(file.string())) return fail(error, "cannot decode image fingerprint: " + file.string());
            uint8_t raw[2352];
            const uint32_t count = reader.GetSectorCount();
            for (uint32_t s = 0; s < count; ++s) {
                if (!reader.ReadRawSector(s, raw))
                    return fail(error, "cannot finish decoding image fingerprint: " + file.string());
                psx_sha256_update(&ctx, raw, sizeof raw);
            }
        } else {
            std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
            if (!f) return fail(error, "cannot fingerprint image: " + file.string());
            // One 1 MiB block reused for the whole image, left unfilled: every
            // byte hashed is one fread stored.
            constexpr size_t kChunk = 1 << 20;
            const std::unique_ptr<uint8_t[]> chunk(new uint8_t[kChunk]);
            size_t n = 0;
            while ((n = std::fread(chunk.get(), 1, kChunk, f.get())) > 0) psx_sha256_update(&ctx, chunk.get(), n);
            // fread gives 0 at the end and on an error alike; without this test a half-read image
            // would get a digest.
            if (std::ferror(f.get())) return fail(error, "cannot finish fingerprinting image: " + file.string());
        }
        // Set after the last read, so a failed one leaves the text empty.
        out = hex_digest(ctx);
        return true;
    } catch (const std::exception& e) {
        out.clear();
        return fail(error, e.what());
    }
}

}  // namespace QuarrinV4
