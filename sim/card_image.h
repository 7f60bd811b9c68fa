// The data a simulated memory card holds: its user area, byte-addressed.
// Either held in memory (sparse: untouched regions cost nothing, so a 2 GiB
// card is cheap) or a file that is read and written in place, so that every
// block the card has accepted is in the file when the program ends.
#ifndef SIM_CARD_IMAGE_H
#define SIM_CARD_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

class CardImage {
 public:
  // What a fresh memory image reads before anything is written.
  enum class Fill {
    kZero,     // every byte 0
    kPattern,  // PatternByte(seed, offset) at every offset
  };

  // A memory image of `size` bytes.
  static CardImage Memory(std::uint64_t size, Fill fill = Fill::kZero, std::uint64_t seed = 0);

  // A file image. An absent (or empty) file is created at `size` bytes of
  // zeros; an existing one must hold exactly `size` bytes. With `size` 0 the
  // existing file's own size is taken. Throws std::runtime_error when the
  // file cannot be opened or sized. A read-only image is opened so: it
  // must exist, and every write to it fails.
  static CardImage File(const std::string& path, std::uint64_t size = 0, bool read_only = false);

  CardImage(CardImage&& other) noexcept;
  CardImage& operator=(CardImage&& other) noexcept;
  CardImage& operator=(const CardImage&) = delete;
  ~CardImage();

  std::uint64_t Size() const { return size_; }
  bool IsFile() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Both return false, moving nothing, when the range leaves the image or
  // the file refuses the transfer.
  bool Read(std::uint64_t offset, std::uint8_t* out, std::size_t length) const;
  bool Write(std::uint64_t offset, const std::uint8_t* in, std::size_t length);

  // Becomes a copy of `other`, a memory image, keeping the storage of the
  // chunks both hold: a saved card put back costs a copy of its bytes, not
  // fresh memory. Throws std::logic_error when either is a file image.
  void RestoreFrom(const CardImage& other);
  // A copy of a memory image: the chunks it has written are copied, the
  // others stay unwritten (a fresh image is copied for nothing). Throws
  // std::logic_error for a file image.
  CardImage Copy() const { return CardImage(*this); }
  // The offset of the first byte from `from` on, within `length` bytes and
  // both images, that reads otherwise in `other`; none when all read alike.
  // Chunks neither memory image has written, under one fill, are alike
  // without being read.
  std::optional<std::uint64_t> FirstDifference(const CardImage& other, std::uint64_t from,
                                               std::uint64_t length) const;

  // The deterministic contents of a kPattern image.
  static std::uint8_t PatternByte(std::uint64_t seed, std::uint64_t offset);

 private:
  // A copy of a memory image, for a card model saved whole (sim/snapshot.h).
  // A file image is never copied: throws std::logic_error.
  friend class MemoryCard;
  CardImage(const CardImage& other);

  CardImage() = default;
  void Close();
  // The kPattern contents of `length` bytes from `offset`, a word at a time.
  void FillPattern(std::uint64_t offset, std::uint8_t* out, std::size_t length) const;

  static constexpr std::uint64_t kChunk = 64 * 1024;

  std::uint64_t size_ = 0;
  Fill fill_ = Fill::kZero;
  std::uint64_t seed_ = 0;
  // Memory image: the chunks written so far; the others read as the fill.
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> chunks_;
  // Chunks a restore dropped, kept for the next chunk written (never
  // copied with the image).
  std::vector<std::vector<std::uint8_t>> spare_;
  // The chunk the last block went to or came from, or that it was not
  // written yet (NULL): blocks in a row mostly share one. A chunk's bytes
  // stay where they are until the image goes.
  mutable bool last_known_ = false;
  mutable std::uint64_t last_index_ = 0;
  mutable std::uint8_t* last_chunk_ = nullptr;
  std::uint8_t* FindChunk(std::uint64_t index) const;
  // File image. Mapped when the system lets it (a block moves by a copy,
  // not a system call); read and written in place otherwise.
  int fd_ = -1;
  std::string path_;
  std::uint8_t* map_ = nullptr;
  bool writable_ = false;
};

}  // namespace sim

#endif  // SIM_CARD_IMAGE_H
