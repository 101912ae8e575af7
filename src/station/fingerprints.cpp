/*
 * Wraps a Fingerprint so that each path's digest is computed once and handed out again while the
 * file's stamp and the size asked stay the same. The Images map is shared by every copy of the
 * returned function. A caller locks the map only to find or create the path's Image, then holds
 * that Image's own mutex through stamp, read and store. Boards of one image therefore wait for its
 * first reader, while boards of other images go on.
 */
#include "station/fingerprints.h"

#include <map>
#include <memory>
#include <mutex>

namespace boardflash {

namespace {

struct Known {
    FileStamp stamp;
    std::uint64_t size = 0;
    Sha256Digest digest{};
};

struct Image {
    std::mutex reading;  // held while the file is read and `known` changes
    std::optional<Known> known;
};

struct Images {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Image>> byPath;
};

}  // namespace

Fingerprint onceEach(Fingerprint read, std::function<std::optional<FileStamp>(const std::string& path)> stamp) {
    auto images = std::make_shared<Images>();
    return [images, read = std::move(read), stamp = std::move(stamp)](
               const std::string& path, std::uint64_t size, const Cancel& cancel) -> std::optional<Sha256Digest> {
        std::shared_ptr<Image> image;
        {
            const std::lock_guard lock(images->mutex);
            std::shared_ptr<Image>& slot = images->byPath[path];
            if (!slot) {
                slot = std::make_shared<Image>();
            }
            image = slot;
        }
        const std::lock_guard lock(image->reading);
        const std::optional<FileStamp> before = stamp(path);
        if (before && image->known && image->known->stamp == *before && image->known->size == size) {
            return image->known->digest;
        }
        const std::optional<Sha256Digest> digest = read(path, size, cancel);
        // A second stamp after the read: the digest is kept only when both stamps match, so a file
        // changed during the read is hashed again next time.
        if (digest && before && stamp(path) == before) {
            image->known = Known{*before, size, *digest};
        }
        return digest;
    };
}

}  // namespace boardflash
