// The controller model's trace of register accesses and bus events, the
// merged data-port words of its fast path, and what the tests read of it.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "sim/controller.h"
#include "sim/controller_parts.h"

namespace sim {

void Controller::RecordAccess(AccessKind kind, std::uint32_t offset, std::uint32_t width,
                              std::uint32_t value) {
  CloseFastWords();
  AppendAccess(kind, offset, width, value, clock_.Now(), true);
}

void Controller::RecordWord(AccessKind kind, std::uint32_t value) {
  CloseFastWords();
  AppendAccess(kind, hc::kDataPort, kDataWordBytes, value, clock_.Now(), true);
}

// Fast-path words sit in block_buffer_ from fast_begin_ up to data_.position. This turns them into
// trace entries timed fast_at_, fast_at_ + fast_step_ and so on, one step per word.
void Controller::LogFastWords() const {
  const std::uint32_t end = data_.position;
  if (end <= fast_begin_) return;
  if (trace_.size() >= options_.trace_limit) [[likely]] {
    // A full trace: a word that reads as the last entry adds to its count,
    // the others are only counted.
    const std::uint32_t words = (end - fast_begin_) / kDataWordBytes;
    accesses_ += words;
    if (!MayMergeWord(fast_kind_)) {
      trace_dropped_ += words;
      fast_at_ += words * fast_step_;
    } else {
      Access& last = trace_.back();
      for (std::uint32_t w = fast_begin_; w < end; w += kDataWordBytes) {
        const std::uint8_t* bytes = block_buffer_.data() + w;
        const std::uint32_t value = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                    std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
        // Only a word equal to the last entry's value merges. last never changes to a new value,
        // so each later word is compared with that same entry.
        if (value == last.value) {
          ++last.repeat;
          last.last_at = fast_at_;
        } else {
          ++trace_dropped_;
        }
        fast_at_ += fast_step_;
      }
    }
    fast_begin_ = end;
    return;
  }
  // With room in the trace, each word becomes its own entry at its own time, and the access count
  // grows by one per word.
  Time at = fast_at_;
  for (std::uint32_t w = fast_begin_; w < end; w += kDataWordBytes) {
    const std::uint8_t* bytes = block_buffer_.data() + w;
    const std::uint32_t value = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
    AppendAccess(fast_kind_, hc::kDataPort, kDataWordBytes, value, at, true);
    at += fast_step_;
    ++accesses_;
  }
  fast_begin_ = std::max(fast_begin_, end);
  fast_at_ = at;
}

// Only reads merge, and only onto a trace whose last entry is itself a 4-byte data-port read.
bool Controller::MayMergeWord(AccessKind kind) const {
  if (kind != AccessKind::kRegisterRead || trace_.empty()) return false;
  const Access& last = trace_.back();
  return last.kind == kind && last.offset == hc::kDataPort && last.width == kDataWordBytes;
}

// A run opens after a full-path read while the block has more than one word left; the last word
// stays on the full path. For a 512-byte block at position 4, the run covers 4 up to
// fast_read_end_ 508, and at position 4 of an 8-byte block no run opens.
void Controller::OpenFastRead() {
  if (!data_port_direct_ || !data_.active || data_.step != DataStep::kReadBufferFull) return;
  const std::uint32_t at = data_.position;
  // The block's last word ends the block.
  if (std::uint64_t{at} + kDataWordBytes >= data_.length) return;
  fast_kind_ = AccessKind::kRegisterRead;
  fast_step_ = options_.costs.read.dword;
  fast_last_at_ = clock_.Now();
  // The first fast word is timed one read cost after now, matching the charge each full read
  // makes.
  fast_at_ = fast_last_at_ + fast_step_;
  fast_begin_ = at;
  fast_read_end_ = data_.length - kDataWordBytes;
}

void Controller::OpenFastWrite() {
  if (!data_port_direct_ || !data_.active || data_.step != DataStep::kWriteBufferOpen) return;
  const std::uint32_t length = block_length_;
  if (length == 0 || length > hc::kMaxBlockLength) return;
  const std::uint32_t at = data_.position;
  // The word that fills the block sends it.
  if (std::uint64_t{at} + kDataWordBytes >= RoundUpToWord(length)) return;
  fast_kind_ = AccessKind::kRegisterWrite;
  fast_step_ = options_.costs.write.dword;
  fast_last_at_ = clock_.Now();
  fast_at_ = fast_last_at_ + fast_step_;
  fast_begin_ = at;
  fast_write_end_ = RoundUpToWord(length) - kDataWordBytes;
}

// The qualified call bypasses virtual dispatch to the controller's own ReadRegister.
std::uint32_t Controller::ReadDataPortWordFull() {
  const std::uint32_t word = Controller::ReadRegister(hc::kDataPort, kDataWordBytes);
  OpenFastRead();
  return word;
}

void Controller::WriteDataPortWordFull(std::uint32_t value) {
  Controller::WriteRegister(hc::kDataPort, kDataWordBytes, value);
  OpenFastWrite();
}

void Controller::RecordBus(BusEvent event) {
  // Bus events past the limit are not kept; they are only counted in trace_dropped_.
  if (bus_trace_.size() >= options_.trace_limit) {
    ++trace_dropped_;
    return;
  }
  event.at = clock_.Now();
  bus_trace_.push_back(event);
}

void Controller::ReportViolation(ViolationKind kind, std::string detail) {
  violations_.Report(kind, clock_.Now(), "controller: " + std::move(detail));
}

void Controller::ClearTrace() {
  CutFastWords();
  trace_.clear();
  bus_trace_.clear();
  config_bytes_.clear();
  trace_dropped_ = 0;
}

std::vector<std::uint32_t> Controller::Writes(std::uint32_t offset) const {
  std::vector<std::uint32_t> values;
  CutFastWords();
  for (const Access& access : trace_)
    if (access.kind == AccessKind::kRegisterWrite && access.offset == offset)
      values.push_back(access.value);
  return values;
}

std::uint64_t Controller::ReadCount(std::uint32_t offset) const {
  std::uint64_t count = 0;
  CutFastWords();
  for (const Access& access : trace_)
    if (access.kind == AccessKind::kRegisterRead && access.offset == offset) count += access.repeat;
  return count;
}

std::vector<std::uint8_t> Controller::ConfigWrites(std::uint32_t offset) const {
  std::vector<std::uint8_t> values;
  for (const ConfigByte& byte : config_bytes_)
    if (byte.offset == offset) values.push_back(byte.value);
  return values;
}

std::vector<std::uint8_t> Controller::CommandIndices() const {
  std::vector<std::uint8_t> indices;
  for (const BusEvent& event : bus_trace_)
    if (event.kind == BusEventKind::kCommand) indices.push_back(event.index);
  return indices;
}

std::optional<std::uint8_t> Controller::LastCommandIndex() const { return last_command_index_; }

}  // namespace sim
