// The card models' command tables.
#include "sim/cards.h"
#include "sim/cards_parts.h"

namespace sim {

// Command tables: which command is legal in which state, and who carries it
// out. A command index a card does not define (or whose class its CCC leaves
// out) is reserved: illegal in every state.

const MemoryCard::CommandTable& MemoryCard::SdCommands() {
  static const CommandTable table = [] {
    CommandTable t{};
    auto rule = [&t](unsigned i, std::uint16_t legal, Handler h, const char* name) {
      t[i] = CommandRule{h ? Support::kModelled : Support::kUnmodelled, legal, h, name};
    };
    rule(0, kAnyState, &MemoryCard::GoIdle, "CMD0 GO_IDLE_STATE");
    rule(2, kReady, &MemoryCard::AllSendCid, "CMD2 ALL_SEND_CID");
    rule(3, kIdent | kStby, &MemoryCard::SendRelativeAddr, "CMD3 SEND_RELATIVE_ADDR");
    rule(4, kStby, nullptr, "CMD4 SET_DSR");
    rule(6, kTran, nullptr, "CMD6 SWITCH_FUNC");
    rule(7, kStby | kTran | kData | kPrg | kDis, &MemoryCard::SelectDeselect,
         "CMD7 SELECT/DESELECT_CARD");
    rule(9, kStby, &MemoryCard::SendCsd, "CMD9 SEND_CSD");
    rule(10, kStby, &MemoryCard::SendCid, "CMD10 SEND_CID");
    rule(12, kData | kRcv, &MemoryCard::StopTransmission, "CMD12 STOP_TRANSMISSION");
    rule(13, kAddressed, &MemoryCard::SendStatus, "CMD13 SEND_STATUS");
    rule(15, kAddressed, &MemoryCard::GoInactive, "CMD15 GO_INACTIVE_STATE");
    rule(16, kTran, &MemoryCard::SetBlockLen, "CMD16 SET_BLOCKLEN");
    rule(17, kTran, &MemoryCard::ReadSingle, "CMD17 READ_SINGLE_BLOCK");
    rule(18, kTran, &MemoryCard::ReadMultiple, "CMD18 READ_MULTIPLE_BLOCK");
    rule(24, kTran, &MemoryCard::WriteSingle, "CMD24 WRITE_BLOCK");
    rule(25, kTran, &MemoryCard::WriteMultiple, "CMD25 WRITE_MULTIPLE_BLOCK");
    rule(27, kTran, nullptr, "CMD27 PROGRAM_CSD");
    rule(32, kTran, nullptr, "CMD32 ERASE_WR_BLK_START");
    rule(33, kTran, nullptr, "CMD33 ERASE_WR_BLK_END");
    rule(38, kTran, nullptr, "CMD38 ERASE");
    rule(42, kTran, nullptr, "CMD42 LOCK_UNLOCK");
    rule(55, kIdle | kAddressed, &MemoryCard::AppCmd, "CMD55 APP_CMD");
    rule(56, kTran, nullptr, "CMD56 GEN_CMD");
    return t;
  }();
  return table;
}

const MemoryCard::CommandTable& MemoryCard::SdAppCommands() {
  static const CommandTable table = [] {
    CommandTable t{};
    auto rule = [&t](unsigned i, std::uint16_t legal, Handler h, const char* name) {
      t[i] = CommandRule{h ? Support::kModelled : Support::kUnmodelled, legal, h, name};
    };
    rule(6, kTran, &MemoryCard::SetBusWidth, "ACMD6 SET_BUS_WIDTH");
    rule(13, kTran, &MemoryCard::SdStatus, "ACMD13 SD_STATUS");
    rule(18, kTran, &MemoryCard::SecureRead, "ACMD18 SECURE_READ_MULTI_BLOCK");
    rule(22, kTran, nullptr, "ACMD22 SEND_NUM_WR_BLOCKS");
    rule(23, kTran, nullptr, "ACMD23 SET_WR_BLK_ERASE_COUNT");
    rule(25, kTran, &MemoryCard::SecureWrite, "ACMD25 SECURE_WRITE_MULTI_BLOCK");
    rule(26, kTran, nullptr, "ACMD26 SECURE_WRITE_MKB");
    rule(38, kTran, nullptr, "ACMD38 SECURE_ERASE");
    rule(41, kIdle, &MemoryCard::SendOpCond, "ACMD41 SD_SEND_OP_COND");
    rule(42, kTran, nullptr, "ACMD42 SET_CLR_CARD_DETECT");
    rule(43, kTran, &MemoryCard::GetMediaKeyBlock, "ACMD43 GET_MKB");
    rule(44, kTran, &MemoryCard::GetMediaId, "ACMD44 GET_MID");
    rule(45, kTran, &MemoryCard::SetChallenge1, "ACMD45 SET_CER_RN1");
    rule(46, kTran, &MemoryCard::GetResponse2, "ACMD46 GET_CER_RN2");
    rule(47, kTran, &MemoryCard::SetChallenge2, "ACMD47 SET_CER_RES2");
    rule(48, kTran, &MemoryCard::GetResponse1, "ACMD48 GET_CER_RES1");
    rule(49, kTran, &MemoryCard::ChangeSecureArea, "ACMD49 CHANGE_SECURE_AREA");
    rule(51, kTran, nullptr, "ACMD51 SEND_SCR");
    return t;
  }();
  return table;
}

// The MultiMediaCard of MMC system version 3.31. CMD55 belongs to its
// class 8 and is legal in the same states as on an SD card: the card answers
// it with R1 and APP_CMD set. That version defines no application command,
// so the command after CMD55 is always taken as the standard one: CMD41 is
// reserved (no answer), CMD6 likewise. CMD1 is legal in idle only; CMD3
// (host-assigned address) in ident only.
const MemoryCard::CommandTable& MemoryCard::MmcCommands() {
  static const CommandTable table = [] {
    CommandTable t{};
    auto rule = [&t](unsigned i, std::uint16_t legal, Handler h, const char* name) {
      t[i] = CommandRule{h ? Support::kModelled : Support::kUnmodelled, legal, h, name};
    };
    rule(0, kAnyState, &MemoryCard::GoIdle, "CMD0 GO_IDLE_STATE");
    rule(1, kIdle, &MemoryCard::SendOpCond, "CMD1 SEND_OP_COND");
    rule(2, kReady, &MemoryCard::AllSendCid, "CMD2 ALL_SEND_CID");
    rule(3, kIdent, &MemoryCard::SetRelativeAddr, "CMD3 SET_RELATIVE_ADDR");
    rule(4, kStby, nullptr, "CMD4 SET_DSR");
    rule(7, kStby | kTran | kData | kPrg | kDis, &MemoryCard::SelectDeselect,
         "CMD7 SELECT/DESELECT_CARD");
    rule(9, kStby, &MemoryCard::SendCsd, "CMD9 SEND_CSD");
    rule(10, kStby, &MemoryCard::SendCid, "CMD10 SEND_CID");
    rule(12, kData | kRcv, &MemoryCard::StopTransmission, "CMD12 STOP_TRANSMISSION");
    rule(13, kAddressed, &MemoryCard::SendStatus, "CMD13 SEND_STATUS");
    rule(15, kAddressed, &MemoryCard::GoInactive, "CMD15 GO_INACTIVE_STATE");
    rule(16, kTran, &MemoryCard::SetBlockLen, "CMD16 SET_BLOCKLEN");
    rule(17, kTran, &MemoryCard::ReadSingle, "CMD17 READ_SINGLE_BLOCK");
    rule(18, kTran, &MemoryCard::ReadMultiple, "CMD18 READ_MULTIPLE_BLOCK");
    rule(23, kTran, nullptr, "CMD23 SET_BLOCK_COUNT");
    rule(24, kTran, &MemoryCard::WriteSingle, "CMD24 WRITE_BLOCK");
    rule(25, kTran, &MemoryCard::WriteMultiple, "CMD25 WRITE_MULTIPLE_BLOCK");
    rule(26, kTran, nullptr, "CMD26 PROGRAM_CID");
    rule(27, kTran, nullptr, "CMD27 PROGRAM_CSD");
    rule(35, kTran, nullptr, "CMD35 ERASE_GROUP_START");
    rule(36, kTran, nullptr, "CMD36 ERASE_GROUP_END");
    rule(38, kTran, nullptr, "CMD38 ERASE");
    rule(42, kTran, nullptr, "CMD42 LOCK_UNLOCK");
    rule(55, kIdle | kAddressed, &MemoryCard::AppCmd, "CMD55 APP_CMD");
    rule(56, kTran, nullptr, "CMD56 GEN_CMD");
    return t;
  }();
  return table;
}

const MemoryCard::CommandTable& MemoryCard::MmcAppCommands() {
  static const CommandTable table{};
  return table;
}

}  // namespace sim
