// The vendor request framing on both paths: control headers, command
// blocks, CDBs and buffer lengths from the input, a few requests per input
// on a loaded bench with an SD card. Whatever a request holds, it completes
// once, inside its buffer; on the IOCTL path the driver writes nothing of
// the header and the command block but the return code; the card still
// serves the disk path afterwards with the bytes it holds. The bench is
// built and loaded once per process and returned to that point after
// every input, so that an input replays alone exactly as it ran.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sim/bench.h"
#include "sim/snapshot.h"
#include "tests/support/vendor_requests.h"

namespace {

using namespace sdtest::vendor;

constexpr int kMostRequests = 6;
constexpr std::uint32_t kMostLength = 2 * 1024 + 64;
constexpr std::uint64_t kCapacity = 256 * 1024;

// Opcodes and sub-operations mostly among those the driver knows, so that
// the input reaches past the first refusal.
std::uint8_t Opcode(sdfuzz::Source& source, FuzzedDataProvider& provider) {
  static constexpr std::uint8_t kOpcodes[] = {kOpExclusive, kOpInformation, kOpDiagnostic, kOpShared, kOpHandshake};
  if (source.Below(8) == 0) return provider.ConsumeIntegral<std::uint8_t>();
  return kOpcodes[source.Below(sizeof kOpcodes)];
}

std::uint8_t SubOperation(sdfuzz::Source& source, FuzzedDataProvider& provider) {
  static constexpr std::uint8_t kKnown[] = {0, 1, 2, 3, 4, 5, 18, 25, 82, 89, 107, 108, 109, 110, 111, 112, 113};
  if (source.Below(6) == 0) return provider.ConsumeIntegral<std::uint8_t>();
  return kKnown[source.Below(sizeof kKnown)];
}

std::string Signature(sdfuzz::Source& source, FuzzedDataProvider& provider, std::string_view valid) {
  std::string signature(valid);
  if (source.Below(10) == 0)
    signature[source.Below(static_cast<std::uint32_t>(signature.size()))] =
        static_cast<char>(provider.ConsumeIntegral<std::uint8_t>());
  return signature;
}

// A request as sent, described only when something failed.
struct Sent {
  Path path;
  std::uint8_t opcode;
  std::uint8_t sub;
  std::uint32_t length;
  bool null_buffer;
};

std::string Trail(const std::vector<Sent>& sent) {
  std::string trail;
  for (std::size_t i = 0; i < sent.size(); ++i)
    trail += "\n  " + std::to_string(i) + ": " + PathName(sent[i].path) + " opcode " + std::to_string(sent[i].opcode) +
             " sub " + std::to_string(sent[i].sub) + " length " + std::to_string(sent[i].length) +
             (sent[i].null_buffer ? " (no buffer)" : "");
  return trail;
}

// The bench loaded with its SD card up, and the point it returns to.
struct Start {
  Start() : bench(Options()), snapshot((Load(bench), bench)) {}
  static sim::BenchOptions Options() {
    sim::BenchOptions options;
    options.card.capacity = kCapacity;
    options.card.fill = sim::CardImage::Fill::kPattern;
    options.card.seed = 0xF00D;
    // Nothing here looks at the register or bus trace: none is kept.
    options.controller.trace_limit = 0;
    return options;
  }
  static void Load(sim::Bench& bench) {
    if (bench.Load() != 0) sdfuzz::Finding("the driver did not load", "load");
    bench.controller.ClearTrace();
  }
  sim::Bench bench;
  sim::BenchSnapshot snapshot;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  sdfuzz::Source source(provider);
  // One bench per process, loaded once and returned to that point after
  // every input.
  static Start start;
  const sdfuzz::RestoreAtEnd restore(start.snapshot);
  sim::Bench* const bench = &start.bench;
  std::vector<Sent> sent;
  for (int i = 0; i < kMostRequests && !source.Empty(); ++i) {
    const Path path = source.Below(2) == 0 ? Path::kIoctl : Path::kCdb;
    Block block = CommandBlock(Opcode(source, provider), SubOperation(source, provider),
                               provider.ConsumeIntegral<std::uint32_t>(), Signature(source, provider, kBlockSignature));
    if (source.Below(4) == 0) {
      // Raw bytes for the whole block.
      const std::vector<std::uint8_t> raw = provider.ConsumeBytes<std::uint8_t>(kBlockLength);
      std::copy(raw.begin(), raw.end(), block.begin());
    }
    if (block[0] == kOpHandshake && source.Below(2) == 0) {
      const Block named = HandshakeBlock(source.Below(5) == 0 ? "KESTREX" : kHandshakeName);
      std::copy(named.begin() + 1, named.begin() + 8, block.begin() + 1);
    }
    std::uint32_t length =
        source.Below(4) == 0 ? provider.ConsumeIntegralInRange<std::uint32_t>(0, kMostLength)
                             : static_cast<std::uint32_t>(DataOffset(path)) + 512 * source.Below(3) + source.Below(80);
    sim::RequestPtr request;
    if (path == Path::kIoctl) {
      std::uint32_t code = source.Below(6) == 0 ? kControlHandshake : kControlCommand;
      if (source.Below(10) == 0) code = provider.ConsumeIntegral<std::uint32_t>();
      request = IoctlRequest(code, block, length, Signature(source, provider, kHeaderSignature));
    } else {
      request = CdbRequest(block, length);
      if (source.Below(8) == 0) request->srb.CdbLength = static_cast<UCHAR>(source.Below(17));
    }
    // The data area (and on the CDB path perhaps a control header) from the input.
    const std::vector<std::uint8_t> rest = provider.ConsumeBytes<std::uint8_t>(source.Below(64));
    const std::size_t from = path == Path::kIoctl ? std::min<std::size_t>(kIoctlDataOffset, length) : 0;
    for (std::size_t k = 0; k < rest.size() && from + k < request->data.size(); ++k) request->data[from + k] = rest[k];
    if (source.Below(16) == 0) request->null_buffer = true;
    const std::vector<std::uint8_t> before = request->data;
    sent.push_back({path, block[0], block[2], length, request->null_buffer});
    bench->port.Execute(request, 60 * sim::kSecond);
    if (request->completions != 1)
      sdfuzz::Finding("completed " + std::to_string(request->completions) + " times", Trail(sent));
    if (request->timed_out) sdfuzz::Finding("only the port's time-out ended the request", Trail(sent));
    if (!bench->violations.Empty()) sdfuzz::Finding(bench->violations.Describe(), Trail(sent));
    const UCHAR status = request->SrbStatus();
    if (status != SRB_STATUS_SUCCESS && status != SRB_STATUS_ERROR && status != SRB_STATUS_TIMEOUT &&
        status != SRB_STATUS_INVALID_REQUEST)
      sdfuzz::Finding("status " + std::to_string(status), Trail(sent));
    if (path == Path::kIoctl && !request->null_buffer) {
      const std::size_t framing = std::min<std::size_t>(kIoctlStatusOffset, before.size());
      for (std::size_t k = 0; k < framing; ++k) {
        if (k >= kReturnCodeOffset && k < kReturnCodeOffset + 4) continue;
        if (request->data[k] != before[k])
          sdfuzz::Finding("the driver wrote framing byte " + std::to_string(k), Trail(sent));
      }
    }
  }
  // Whatever the requests did, the disk path reads what the card holds
  // once a lock they may have left is released.
  bench->port.Execute(CdbRequest(CommandBlock(kOpExclusive, 1), 16));
  sim::RequestPtr read = bench->Read10(8, 2048);
  if (read->SrbStatus() != SRB_STATUS_SUCCESS) {
    // A held unit or a pending unit attention answers first.
    bench->RequestSense();
    read = bench->Read10(8, 2048);
  }
  if (read->SrbStatus() != SRB_STATUS_SUCCESS) sdfuzz::Finding("the disk path no longer reads", Trail(sent));
  std::vector<std::uint8_t> image(2048);
  bench->Card()->Image().Read(8 * 512, image.data(), image.size());
  if (read->data != image) sdfuzz::Finding("the disk read other bytes than the card holds", Trail(sent));
  if (!bench->violations.Empty()) sdfuzz::Finding(bench->violations.Describe(), Trail(sent));
  return 0;
}
