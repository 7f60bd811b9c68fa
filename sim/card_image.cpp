#include "sim/card_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace sim {

namespace {

// Reads errno, so it has to be called before any other call can change it.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

CardImage CardImage::Memory(std::uint64_t size, Fill fill, std::uint64_t seed) {
  CardImage image;
  image.size_ = size;
  image.fill_ = fill;
  image.seed_ = seed;
  return image;
}

CardImage CardImage::File(const std::string& path, std::uint64_t size, bool read_only) {
  CardImage image;
  image.path_ = path;
  image.fd_ =
      ::open(path.c_str(), read_only ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // From here on, a throw unwinds the local image, and its destructor closes the descriptor
  // already opened.
  if (image.fd_ < 0) throw std::runtime_error(SystemError("cannot open card image", path));
  struct stat st {};
  if (::fstat(image.fd_, &st) != 0)
    throw std::runtime_error(SystemError("cannot stat card image", path));
  const auto existing = static_cast<std::uint64_t>(st.st_size);
  // An empty file is grown to size, a size of 0 takes the file's own length, and any other
  // mismatch is refused. A read-only image of an empty file fails at ftruncate, because its
  // descriptor was opened read-only.
  if (existing == 0) {
    if (size == 0)
      throw std::runtime_error("card image " + path + " is empty and no size was given");
    if (::ftruncate(image.fd_, static_cast<off_t>(size)) != 0)
      throw std::runtime_error(SystemError("cannot size card image", path));
    image.size_ = size;
  } else if (size == 0 || size == existing) {
    image.size_ = existing;
  } else {
    throw std::runtime_error("card image " + path + " holds " + std::to_string(existing) +
                             " bytes, not " + std::to_string(size));
  }
  image.writable_ = !read_only;
  // Mapped shared, the bytes written are the file's as soon as they are
  // copied, as with a write call. Where the address space has no room (a
  // 32-bit process, a large card), the image is read and written in place.
  if (image.size_ == static_cast<std::size_t>(image.size_)) {
    void* map = ::mmap(nullptr, static_cast<std::size_t>(image.size_),
                       read_only ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, image.fd_, 0);
    if (map != MAP_FAILED) image.map_ = static_cast<std::uint8_t*>(map);
  }
  return image;
}

// Delegates to move assignment, whose Close runs first on this object's default-initialised
// members.
CardImage::CardImage(CardImage&& other) noexcept { *this = std::move(other); }

// Copies only a memory image's contents and fill settings; the lookup cache and spare_ are not
// copied.
CardImage::CardImage(const CardImage& other)
    : size_(other.size_), fill_(other.fill_), seed_(other.seed_), chunks_(other.chunks_) {
  if (other.fd_ >= 0) throw std::logic_error("a file image is not copied: " + other.path_);
}

CardImage& CardImage::operator=(CardImage&& other) noexcept {
  if (this != &other) {
    // Close runs before size_ is overwritten, because munmap needs the length the mapping was made
    // with.
    Close();
    size_ = other.size_;
    fill_ = other.fill_;
    seed_ = other.seed_;
    chunks_ = std::move(other.chunks_);
    // The source is left with no chunks, descriptor or mapping, so its destructor releases nothing
    // the target now owns.
    other.chunks_.clear();
    spare_ = std::move(other.spare_);
    other.spare_.clear();
    last_known_ = std::exchange(other.last_known_, false);
    last_index_ = std::exchange(other.last_index_, 0);
    // The cached chunk pointer moves along with the chunks it points into, and the source's cache
    // is cleared.
    last_chunk_ = std::exchange(other.last_chunk_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    map_ = std::exchange(other.map_, nullptr);
    writable_ = std::exchange(other.writable_, false);
  }
  return *this;
}

CardImage::~CardImage() { Close(); }

void CardImage::RestoreFrom(const CardImage& other) {
  if (this == &other) return;
  if (fd_ >= 0 || other.fd_ >= 0)
    throw std::logic_error("a file image is not restored in place: " +
                           (fd_ >= 0 ? path_ : other.path_));
  size_ = other.size_;
  fill_ = other.fill_;
  seed_ = other.seed_;
  // Chunks missing from other go to spare_ instead of being freed. With chunks 1, 2, 3 here and 2,
  // 5 in other, chunks 1 and 3 move to spare_, 2 is copied in place and 5 is inserted as a copy.
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    if (other.chunks_.contains(it->first)) {
      ++it;
      continue;
    }
    spare_.push_back(std::move(it->second));
    it = chunks_.erase(it);
  }
  for (const auto& [index, bytes] : other.chunks_) {
    auto it = chunks_.find(index);
    if (it == chunks_.end() || it->second.size() != bytes.size())
      chunks_.insert_or_assign(index, bytes);
    else
      std::copy(bytes.begin(), bytes.end(), it->second.begin());
  }
  // insert_or_assign may have replaced a chunk's vector, which would leave the cached pointer
  // dangling, so the cache is dropped.
  last_known_ = false;
  last_index_ = 0;
  last_chunk_ = nullptr;
}

void CardImage::Close() {
  // Both releases are guarded and reset, so Close can run more than once, as it does from move
  // assignment and then the destructor.
  if (map_ != nullptr) ::munmap(map_, static_cast<std::size_t>(size_));
  map_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// The pattern's 64-bit word at word index `word` (bytes 8 * word and on,
// least significant byte first).
std::uint64_t PatternWord(std::uint64_t seed, std::uint64_t word) {
  // One 64-bit mix per 8-byte word, so the pattern is cheap and never repeats
  // within a block.
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + word + 1;
  // The +1 above keeps seed 0 and word 0 from starting at 0, which these steps would map to 0.
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return z;
}

constexpr unsigned kWordBytes = 8;

}  // namespace

// Returns byte offset % 8 of word offset / 8: offset 13 takes word 1 shifted right by 40 bits, its
// sixth byte.
std::uint8_t CardImage::PatternByte(std::uint64_t seed, std::uint64_t offset) {
  return static_cast<std::uint8_t>(PatternWord(seed, offset / kWordBytes) >>
                                   (8 * (offset % kWordBytes)));
}

// Writes the same bytes PatternByte would, but a word at a time: offset 5, length 20 takes 3
// single bytes for offsets 5..7, whole words for 8..23, then one byte for offset 24.
void CardImage::FillPattern(std::uint64_t offset, std::uint8_t* out, std::size_t length) const {
  std::size_t k = 0;
  for (; k < length && (offset + k) % kWordBytes != 0; ++k) out[k] = PatternByte(seed_, offset + k);
  for (; k + kWordBytes <= length; k += kWordBytes) {
    const std::uint64_t word = PatternWord(seed_, (offset + k) / kWordBytes);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out + k, &word, kWordBytes);  // least significant byte first, in one store
    } else {
      for (unsigned b = 0; b < kWordBytes; ++b)
        out[k + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
  }
  for (; k < length; ++k) out[k] = PatternByte(seed_, offset + k);
}

// A miss is cached too, as nullptr, so a caller that creates the chunk afterwards has to update
// the cache itself, as Write does.
std::uint8_t* CardImage::FindChunk(std::uint64_t index) const {
  if (last_known_ && index == last_index_) return last_chunk_;
  const auto it = chunks_.find(index);
  last_known_ = true;
  last_index_ = index;
  // The chunk's own bytes (its vector is never resized).
  last_chunk_ = it == chunks_.end() ? nullptr : const_cast<std::uint8_t*>(it->second.data());
  return last_chunk_;
}

bool CardImage::Read(std::uint64_t offset, std::uint8_t* out, std::size_t length) const {
  // Written so that offset + length cannot overflow: size 1024, offset 1000, length 100 fails
  // because 100 > 24, while offset 1024 with length 0 succeeds.
  if (offset > size_ || length > size_ - offset) return false;
  if (map_ != nullptr) {
    std::memcpy(out, map_ + offset, length);
    return true;
  }
  if (fd_ >= 0) {
    std::size_t done = 0;
    while (done < length) {
      // pread may return fewer bytes than asked, so the loop continues; end of file or an error
      // returns false with out partly filled.
      ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Spans stop at chunk borders: reading 200 bytes from 96 bytes before a chunk's end copies 96
  // bytes from that chunk and 104 from the next.
  for (std::size_t i = 0; i < length;) {
    const std::uint64_t at = offset + i;
    const std::uint64_t within = at % kChunk;
    const std::size_t span =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk - within, length - i));
    if (const std::uint8_t* chunk = FindChunk(at / kChunk)) {
      std::memcpy(out + i, chunk + within, span);
    } else if (fill_ == Fill::kZero) {
      std::memset(out + i, 0, span);
    } else {
      FillPattern(at, out + i, span);
    }
    i += span;
  }
  return true;
}

std::optional<std::uint64_t> CardImage::FirstDifference(const CardImage& other, std::uint64_t from,
                                                        std::uint64_t length) const {
  // Only bytes below the smaller of the two sizes are compared, and a range starting past that has
  // no difference.
  const std::uint64_t size = std::min(size_, other.size_);
  if (from >= size) return std::nullopt;
  const std::uint64_t end = from + std::min(length, size - from);
  // When both are memory images with the same fill and, for a pattern, the same seed, a chunk that
  // neither side has written reads the same on both and is skipped without reading.
  const bool one_fill = fd_ < 0 && other.fd_ < 0 && fill_ == other.fill_ &&
                        (fill_ == Fill::kZero || seed_ == other.seed_);
  std::uint8_t mine[4096];
  std::uint8_t theirs[4096];
  for (std::uint64_t at = from; at < end;) {
    const std::uint64_t index = at / kChunk;
    const std::uint64_t chunk_end = std::min(end, (index + 1) * kChunk);
    if (one_fill && FindChunk(index) == nullptr && other.FindChunk(index) == nullptr) {
      at = chunk_end;
      continue;
    }
    for (; at < chunk_end;) {
      const auto piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof mine, chunk_end - at));
      // A failed read counts as a difference at the start of that piece.
      if (!Read(at, mine, piece) || !other.Read(at, theirs, piece)) return at;
      if (std::memcmp(mine, theirs, piece) != 0)
        return at +
               static_cast<std::uint64_t>(std::mismatch(mine, mine + piece, theirs).first - mine);
      at += piece;
    }
  }
  return std::nullopt;
}

bool CardImage::Write(std::uint64_t offset, const std::uint8_t* in, std::size_t length) {
  if (offset > size_ || length > size_ - offset) return false;
  if (map_ != nullptr) {
    // A read-only mapping refuses the write here; on the pwrite path a read-only descriptor makes
    // pwrite fail and return false.
    if (!writable_) return false;
    std::memcpy(map_ + offset, in, length);
    return true;
  }
  if (fd_ >= 0) {
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::pwrite(fd_, in + done, length - done, static_cast<off_t>(offset + done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  for (std::size_t i = 0; i < length;) {
    const std::uint64_t at = offset + i;
    const std::uint64_t index = at / kChunk;
    const std::uint64_t within = at % kChunk;
    const std::size_t span =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk - within, length - i));
    std::uint8_t* chunk = FindChunk(index);
    if (chunk == nullptr) {
      // chunks_[index] inserts an empty vector. A spare buffer, if there is one, is taken over and
      // zeroed for a zero fill, because it still holds old bytes. resize then only grows an empty
      // vector, with zeros.
      std::vector<std::uint8_t>& fresh = chunks_[index];
      if (!spare_.empty()) {
        fresh = std::move(spare_.back());
        spare_.pop_back();
        if (fill_ == Fill::kZero) std::fill(fresh.begin(), fresh.end(), std::uint8_t{0});
      }
      fresh.resize(kChunk);  // zeros
      // A pattern fill covers the whole chunk, so its unwritten bytes keep reading as they did
      // before the chunk existed.
      if (fill_ != Fill::kZero) FillPattern(index * kChunk, fresh.data(), kChunk);
      chunk = fresh.data();
    }
    // FindChunk may have cached a nullptr miss for this index, so the cache is pointed at the new
    // chunk.
    last_known_ = true;
    last_index_ = index;
    last_chunk_ = chunk;
    // The prefetch below covers up to span bytes past this write, in 64-byte steps and never past
    // the chunk's end, with the write hint.
    std::memcpy(chunk + within, in + i, span);
    // Blocks mostly come in a row: the bytes of the next one are fetched
    // while the host fills it.
    for (std::uint64_t ahead = within + span; ahead < std::min(within + 2 * span, kChunk);
         ahead += 64)
      __builtin_prefetch(chunk + ahead, 1);
    i += span;
  }
  return true;
}

}  // namespace sim
