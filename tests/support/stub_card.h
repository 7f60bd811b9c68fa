// A scripted card for the controller's own tests: it answers what the test
// told it to, keeps a flat byte image for its data blocks, and records what
// the controller did to it. It knows no card protocol.
#ifndef TESTS_SUPPORT_STUB_CARD_H
#define TESTS_SUPPORT_STUB_CARD_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "sim/card.h"

namespace stub {

class StubCard : public sim::BusCard {
 public:
  struct Received {
    std::uint8_t index;
    std::uint32_t argument;
  };

  // Answers.
  static sim::BusResponse Short(std::uint8_t index, std::uint32_t payload, sim::Time busy = 0) {
    sim::BusResponse r;
    r.kind = sim::BusResponse::Kind::kShort;
    r.index = index;
    r.payload = payload;
    r.busy = busy;
    return r;
  }
  static sim::BusResponse Long(const std::array<std::uint8_t, 16>& reg) {
    sim::BusResponse r;
    r.kind = sim::BusResponse::Kind::kLong;
    r.reg = reg;
    return r;
  }
  static sim::BusResponse Silent() { return sim::BusResponse{}; }

  explicit StubCard(std::size_t media_bytes = 64 * 1024) : media(media_bytes) {
    for (std::size_t i = 0; i < media.size(); ++i) media[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8)) & 0xFF);
  }

  // Script: one-shot answers first, then answers by index, then an R1 with
  // `status` echoing the index.
  std::deque<sim::BusResponse> next_answers;
  std::map<std::uint8_t, sim::BusResponse> answers;
  bool silent = false;
  std::uint32_t status = 0x00000900;           // ready for data, transfer state
  std::deque<sim::BlockResult> block_results;  // per block, then success
  unsigned bus_width = 1;
  bool write_protect_tab = false;
  sim::CardTiming timing;
  std::vector<std::uint8_t> media;
  // Commands whose argument is the byte address of the blocks that follow.
  std::vector<std::uint8_t> addressed = {17, 18, 24, 25};

  // What the card saw.
  std::vector<Received> commands;
  std::vector<std::vector<std::uint8_t>> written;
  std::uint32_t blocks_read = 0;
  int power_ons = 0;
  int power_offs = 0;
  bool powered = false;
  std::uint32_t address = 0;

  void PowerOn() override {
    ++power_ons;
    powered = true;
  }
  void PowerOff() override {
    ++power_offs;
    powered = false;
  }

  sim::BusResponse Command(std::uint8_t index, std::uint32_t argument) override {
    commands.push_back({index, argument});
    if (std::find(addressed.begin(), addressed.end(), index) != addressed.end()) address = argument;
    if (!next_answers.empty()) {
      sim::BusResponse r = next_answers.front();
      next_answers.pop_front();
      return r;
    }
    auto it = answers.find(index);
    if (it != answers.end()) return it->second;
    if (silent) return Silent();
    // The commands with a busy signal hold the card busy as its timing says.
    const sim::Time busy = index == kStop ? timing.stop_busy : index == kSelect ? timing.select_busy : 0;
    return Short(index, status, busy);
  }

  sim::BlockResult ReadBlock(std::uint8_t* out, std::uint32_t length) override {
    sim::BlockResult result = NextResult(0);
    if (!result.ok) return result;
    for (std::uint32_t i = 0; i < length; ++i) out[i] = media[(address + i) % media.size()];
    address += length;
    ++blocks_read;
    return result;
  }

  sim::BlockResult WriteBlock(const std::uint8_t* in, std::uint32_t length) override {
    sim::BlockResult result = NextResult(timing.write_busy);
    if (!result.ok || result.crc_error) return result;
    written.emplace_back(in, in + length);
    for (std::uint32_t i = 0; i < length; ++i) media[(address + i) % media.size()] = in[i];
    address += length;
    return result;
  }

  unsigned BusWidth() const override { return bus_width; }
  bool WriteProtectTab() const override { return write_protect_tab; }
  const sim::CardTiming& Timing() const override { return timing; }

  std::vector<std::uint8_t> Indices() const {
    std::vector<std::uint8_t> out;
    for (const Received& r : commands) out.push_back(r.index);
    return out;
  }

 private:
  static constexpr std::uint8_t kSelect = 7;
  static constexpr std::uint8_t kStop = 12;

  sim::BlockResult NextResult(sim::Time busy) {
    if (block_results.empty()) {
      sim::BlockResult ok;
      ok.busy = busy;
      return ok;
    }
    sim::BlockResult r = block_results.front();
    block_results.pop_front();
    return r;
  }
};

}  // namespace stub

#endif  // TESTS_SUPPORT_STUB_CARD_H
