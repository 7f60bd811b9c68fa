// sdctl info: the card as the driver found it. The adapter-context dump
// gives what the driver learnt at bring-up (type, state, address, CID, CSD,
// block length); the card-information record gives its blocks and geometry;
// the device-information block its flags.
#include <CLI/CLI.hpp>

#include "sim/cards.h"
#include "tools/sdctl/cli.h"
#include "tools/sdctl/commands_common.h"

namespace sdctl {
namespace {

std::string CidWords(const sim::CidFields& cid) {
  std::string oem;
  for (unsigned shift : {8u, 0u}) {
    const auto c = static_cast<char>((cid.oid >> shift) & 0xFF);
    oem += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return fmt::format(
      "manufacturer 0x{:02X}, OEM 0x{:04X} (\"{}\"), product \"{}\", revision {}.{}, serial 0x{:08X}, "
      "made {}-{:02}",
      cid.mid, cid.oid, oem, cid.pnm, cid.prv >> 4, cid.prv & 0xF, cid.psn, cid.year, cid.month);
}

// The block size is 2^READ_BL_LEN, so 9 gives 512. SD cards show SECTOR_SIZE, and other cards show
// the two erase group fields instead.
std::string CsdWords(const sim::CsdFields& csd, bool sd) {
  std::string text = fmt::format(
      "CSD_STRUCTURE {}, READ_BL_LEN {} ({}-byte blocks{}), C_SIZE {}, C_SIZE_MULT {}, TAAC 0x{:02X}, TRAN_SPEED "
      "0x{:02X}, "
      "CCC 0x{:03X}",
      csd.csd_structure, csd.read_bl_len, 1u << csd.read_bl_len, csd.read_bl_partial ? ", partial reads" : "",
      csd.c_size, csd.c_size_mult, csd.taac, csd.tran_speed, csd.ccc);
  if (sd)
    text += fmt::format(", SECTOR_SIZE {}", csd.sector_size);
  else
    text += fmt::format(", ERASE_GRP_SIZE {}, ERASE_GRP_MULT {}", csd.erase_grp_size, csd.erase_grp_mult);
  text += fmt::format(", WRITE_BL_LEN {}{}", csd.write_bl_len, csd.write_bl_partial ? " (partial writes)" : "");
  if (csd.perm_write_protect) text += ", permanently write protected";
  if (csd.tmp_write_protect) text += ", temporarily write protected";
  return text;
}

nlohmann::json CidJson(const sim::CidFields& cid) {
  return {{"mid", cid.mid}, {"oid", cid.oid},   {"pnm", cid.pnm},    {"prv", cid.prv},
          {"psn", cid.psn}, {"year", cid.year}, {"month", cid.month}};
}

// Also carries NSAC and capacity, which the text line leaves out.
nlohmann::json CsdJson(const sim::CsdFields& csd) {
  return {{"csd_structure", csd.csd_structure},
          {"taac", csd.taac},
          {"nsac", csd.nsac},
          {"tran_speed", csd.tran_speed},
          {"ccc", csd.ccc},
          {"read_bl_len", csd.read_bl_len},
          {"read_bl_partial", csd.read_bl_partial},
          {"c_size", csd.c_size},
          {"c_size_mult", csd.c_size_mult},
          {"sector_size", csd.sector_size},
          {"erase_grp_size", csd.erase_grp_size},
          {"erase_grp_mult", csd.erase_grp_mult},
          {"write_bl_len", csd.write_bl_len},
          {"write_bl_partial", csd.write_bl_partial},
          {"perm_write_protect", csd.perm_write_protect},
          {"tmp_write_protect", csd.tmp_write_protect},
          {"capacity", csd.capacity}};
}

// What the driver learnt at bring-up: type, state, address, and the card's
// own registers.
void ShowIdentity(Context& ctx, const AdapterContext& context) {
  // Every kind other than SD is decoded with the MMC layout below.
  const bool sd = context.card_type == CARD_TYPE_SD;
  // The RCA sits in the upper 16 bits, so 0x12340000 gives 0x1234.
  const std::uint16_t rca = static_cast<std::uint16_t>(context.relative_address >> 16);
  // These four fields are recorded even when no card was identified.
  ctx.doc["card_type"] = CardTypeName(context.card_type);
  ctx.doc["card_state"] = CardStateName(context.card_state);
  ctx.doc["relative_address"] = rca;
  ctx.doc["block_length_at_bring_up"] = context.block_length;
  if (context.card_type == CARD_TYPE_NONE) {
    ctx.out.Say("Card: none identified (state {})", CardStateName(context.card_state));
    return;
  }
  const sim::CardKind kind = sd ? sim::CardKind::kSd : sim::CardKind::kMmc;
  // CID and CSD are decoded with the layout for the card kind, because the field positions differ
  // between kinds.
  const sim::CidFields cid = sim::DecodeCid(kind, RegisterFromImage(context.cid));
  const sim::CsdFields csd = sim::DecodeCsd(kind, RegisterFromImage(context.csd));
  ctx.out.Say("Card: {}, state {}, relative address 0x{:04X}", CardTypeName(context.card_type),
              CardStateName(context.card_state), rca);
  ctx.out.Say(" OCR: 0x{:08X}", context.ocr);
  ctx.out.Say(" CID: {}", CidWords(cid));
  ctx.out.Say(" CSD: {}", CsdWords(csd, sd));
  ctx.doc["ocr"] = context.ocr;
  ctx.doc["cid"] = CidJson(cid);
  ctx.doc["csd"] = CsdJson(csd);
  // The raw register hex sits next to the decoded fields, so the decoding can be checked.
  ctx.doc["cid_raw"] = HexString(RegisterFromImage(context.cid));
  ctx.doc["csd_raw"] = HexString(RegisterFromImage(context.csd));
}

// Flags: presence, write protection. Left out when the block cannot be had.
void ShowDeviceFlags(Context& ctx) {
  VendorCall device;
  device.opcode = VENDOR_OP_INFORMATION;
  device.area_length = DEVICE_INFORMATION_LENGTH;
  // A failed call or an undecodable block leaves the flags out of both text and JSON, and does not
  // change the exit status.
  const VendorOutcome device_outcome = RunVendor(ctx.session, ctx.request.path, device);
  if (const auto d = device_outcome.status == ExitStatus::kSuccess ? DecodeDeviceInformation(device_outcome.Area())
                                                                   : std::nullopt) {
    ctx.out.Say(" Device flags: 0x{:08X}: {}", d->flags, d->Words());
    ctx.doc["device_flags"] = d->flags;
    ctx.doc["present"] = d->Present();
    ctx.doc["write_protected"] = d->WriteProtected();
  }
}

// Blocks and geometry, as the driver computes them.
ExitStatus ShowBlocks(Context& ctx, const AdapterContext& context) {
  // A failed call is shown and its status returned. A call that succeeds but cannot be decoded
  // becomes kOtherError, so the command never reports success without block figures.
  const VendorOutcome info_outcome = PassThrough(ctx, SUBOP_CARD_INFORMATION, 0, CARD_INFORMATION_LENGTH);
  const auto info =
      info_outcome.status == ExitStatus::kSuccess ? DecodeCardInformation(info_outcome.Area()) : std::nullopt;
  if (!info) {
    ShowVendor(ctx, "Card information (sub-operation 2)", info_outcome);
    return info_outcome.status == ExitStatus::kSuccess ? ExitStatus::kOtherError : info_outcome.status;
  }
  // The count is widened to 64 bits before multiplying: 4194304 blocks of 512 bytes give
  // 2147483648 bytes.
  const std::uint64_t bytes = std::uint64_t{info->block_count} * info->block_length;
  // Both lengths are shown when the card's block length differs from the one recorded at bring-up.
  if (info->block_length == context.block_length)
    ctx.out.Say(" Block length: {} bytes", info->block_length);
  else
    ctx.out.Say(" Block length: {} bytes (the disk counts in {}-byte blocks)", info->block_length,
                context.block_length);
  ctx.out.Say(" Block count: {}", info->block_count);
  ctx.out.Say(" Capacity: {} bytes, {}", bytes, MiB(bytes));
  ctx.out.Say(" Geometry: {} cylinders, {} heads, {} sectors per track", info->cylinders, info->heads,
              info->sectors_per_track);
  ctx.out.Say(" Erase sector: {} blocks", info->erase_sector_size);
  ctx.doc["block_length"] = info->block_length;
  ctx.doc["block_count"] = info->block_count;
  ctx.doc["capacity"] = bytes;
  ctx.doc["geometry"] = {
      {"cylinders", info->cylinders}, {"heads", info->heads}, {"sectors_per_track", info->sectors_per_track}};
  ctx.doc["erase_sector_size"] = info->erase_sector_size;
  return ExitStatus::kSuccess;
}

// If the adapter context cannot be dumped, its status is returned as it is. After that, identity
// and flags are printed, and only ShowBlocks decides the final status.
ExitStatus Info(Context& ctx) {
  ExitStatus status = ExitStatus::kSuccess;
  const auto context = DumpAdapterContext(ctx, status);
  if (!context) return status;
  ShowIdentity(ctx, *context);
  ShowDeviceFlags(ctx);
  return ShowBlocks(ctx, *context);
}

}  // namespace

void AddInfoCommand(CLI::App& app, CommandTable& table) {
  table.push_back({app.add_subcommand("info",
                                      "The card as the driver found it: type, state, address, CID, CSD, blocks, "
                                      "capacity, geometry"),
                   Info});
}

}  // namespace sdctl
