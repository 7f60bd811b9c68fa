// READ CAPACITY, READ(10) and WRITE(10), and the two routines that start a
// multi-block data command whose data phase the interrupt routine then runs.
#include "driver/disk/blocks.h"

#include "driver/disk/scsi.h"
#include "driver/sdhost/bringup.h"
#include "driver/sdhost/bytes.h"
#include "driver/sdhost/commands.h"
#include "driver/sdhost/host.h"

// Card present and the disk path not shut out by the exclusive lock. On
// FALSE, Result says why; on TRUE it is RESULT_OK.
static BOOLEAN MayUseCard(PSD_HOST Host) {
  if (!IsCardPresent(Host)) {
    Host->Card.Result = RESULT_NOT_READY;
    return FALSE;
  }
  return !IsAccessBlocked(Host);
}

// As MayUseCard, for a block transfer: while a changed medium has not been
// acknowledged the card is not touched; after that, a card that came into
// the slot is brought up first.
static BOOLEAN MayTransfer(PSD_HOST Host) {
  if (!MayUseCard(Host)) {
    return FALSE;
  }
  if (Host->MediumChanged) {
    Host->Card.Result = RESULT_MEDIUM_CHANGED;
    return FALSE;
  }
  BringUpChangedCard(Host);
  Host->Card.Result = RESULT_OK;
  if (!PrepareCardForData(Host)) {
    return FALSE;
  }
  // A card brought up anew in there may be another card (its CID told):
  // that change is reported before the card is used.
  if (Host->MediumChanged) {
    Host->Card.Result = RESULT_MEDIUM_CHANGED;
    return FALSE;
  }
  return TRUE;
}

// The length checks of a multi-block command, before the indicator or the
// card is touched. A length up to one block moves as one shorter block; a
// longer one must be whole blocks, since the controller stops after the
// whole blocks it was told to move.
static BOOLEAN IsTransferLengthUsable(PSD_HOST Host, ULONG Length) {
  const ULONG BlockLength = Host->Card.BlockLength;
  if (Length < MINIMUM_DATA_LENGTH) {
    Host->Card.Result = RESULT_BAD_LENGTH;
    return FALSE;
  }
  // No decoded block length (the CSD could not be read): no block count can
  // be derived, so the card is not usable for data.
  if (BlockLength == 0) {
    Host->Card.Result = RESULT_NOT_READY;
    return FALSE;
  }
  if (Length > BlockLength && Length % BlockLength != 0) {
    Host->Card.Result = RESULT_BAD_LENGTH;
    return FALSE;
  }
  // More blocks than the block-count register holds would wrap it.
  if (!FitsBlockCount(Length, BlockLength)) {
    Host->Card.Result = RESULT_BAD_LENGTH;
    return FALSE;
  }
  return TRUE;
}

// FALSE, with Result RESULT_OUT_OF_RANGE, when the request's blocks run past
// the card's last block: refused before any card command, so that a refused
// write has changed nothing. Without a block length the length checks refuse
// the request instead; without a capacity (no card has been brought up) the
// card answers for itself.
static BOOLEAN IsWithinCard(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb) {
  const ULONG BlockLength = Host->Card.BlockLength;
  if (BlockLength == 0 || Host->Card.BlockCount == 0) {
    return TRUE;
  }
  const ULONG Length = UsableDataLength(Srb);
  const ULONGLONG First = ReadBe32(&Srb->Cdb[CDB10_LBA_OFFSET]);
  const ULONGLONG Blocks = Length / BlockLength + ((Length % BlockLength != 0) ? 1 : 0);
  if (First + Blocks > Host->Card.BlockCount) {
    Host->Card.Result = RESULT_OUT_OF_RANGE;
    return FALSE;
  }
  return TRUE;
}

// Hands the buffer to the data phase, lights the indicator and issues the
// command; IssueCommand leaves Result as it was on success.
static VOID IssueDataCommand(PSD_HOST Host, USHORT CommandWord, ULONG Address, PVOID Buffer,
                             ULONG Length) {
  Host->Card.BytesRemaining = Length;
  Host->Card.DataPointer = static_cast<PUCHAR>(Buffer);
  ActivityOn(Host);
  if (!IssueCommand(Host, CommandWord, Address)) {
    // The request completes now with the failure; a failed command may
    // stay in flight, so no later interrupt may reach the caller's buffer.
    Host->Card.BytesRemaining = 0;
    Host->Card.DataPointer = NULL;
  }
}

VOID ReadCapacity(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb) {
  if (!MayUseCard(Host)) {
    return;
  }
  // Reporting the card acknowledges a change of medium; a new card is
  // brought up first. A report that fails tells the system nothing of the
  // new card, so the change stays to be reported.
  BringUpChangedCard(Host);
  Host->Card.Result = RESULT_OK;
  Host->UnitAttention = FALSE;
  // The block length and count were settled when the card was brought up;
  // a card whose bring-up stopped short is brought up anew for them.
  if (Host->Card.BlockLength == 0) {
    PrepareCardForData(Host);
  }
  if (Host->Card.BlockLength == 0 || Host->Card.BlockCount == 0) {
    Host->Card.Result = RESULT_NOT_READY;
    return;
  }
  if (UsableDataLength(Srb) < READ_CAPACITY_DATA_LENGTH) {
    Host->Card.Result = RESULT_BAD_LENGTH;
    return;
  }
  PUCHAR Data = static_cast<PUCHAR>(Srb->DataBuffer);
  WriteBe32(Data + READ_CAPACITY_BLOCK_LENGTH_OFFSET, Host->Card.BlockLength);
  WriteBe32(Data + READ_CAPACITY_LAST_BLOCK_OFFSET, Host->Card.BlockCount - 1);
  Host->MediumChanged = FALSE;
}

VOID ReadBlocks(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb) {
  if (!MayTransfer(Host)) {
    return;
  }
  if (!IsWithinCard(Host, Srb)) {
    return;
  }
  ULONG Address = 0;
  if (!CardAddressOfBlock(Host, ReadBe32(&Srb->Cdb[CDB10_LBA_OFFSET]), &Address)) {
    return;
  }
  StartMultiBlockRead(Host, Address, Srb->DataBuffer, UsableDataLength(Srb));
}

VOID WriteBlocks(PSD_HOST Host, PSCSI_REQUEST_BLOCK Srb) {
  if (!MayTransfer(Host)) {
    return;
  }
  if (!IsWithinCard(Host, Srb)) {
    return;
  }
  ULONG Address = 0;
  if (!CardAddressOfBlock(Host, ReadBe32(&Srb->Cdb[CDB10_LBA_OFFSET]), &Address)) {
    return;
  }
  StartMultiBlockWrite(Host, Address, Srb->DataBuffer, UsableDataLength(Srb));
}

VOID StartMultiBlockRead(PSD_HOST Host, ULONG Address, PVOID Buffer, ULONG Length) {
  if (!IsTransferLengthUsable(Host, Length)) {
    return;
  }
  IssueDataCommand(Host, CMD_READ_MULTIPLE_BLOCK, Address, Buffer, Length);
}

BOOLEAN CardAddressOfBlock(PSD_HOST Host, ULONG Block, PULONG Address) {
  const ULONGLONG ByteAddress = static_cast<ULONGLONG>(Block) * Host->Card.BlockLength;
  if ((ByteAddress >> CARD_ADDRESS_BITS) != 0) {
    Host->Card.Result = RESULT_INVALID;
    return FALSE;
  }
  *Address = static_cast<ULONG>(ByteAddress);
  return TRUE;
}

VOID StartMultiBlockWrite(PSD_HOST Host, ULONG Address, PVOID Buffer, ULONG Length) {
  if (IsWriteProtected(Host)) {
    Host->Card.Result = RESULT_PROTECTED;
    return;
  }
  if (!IsTransferLengthUsable(Host, Length)) {
    return;
  }
  IssueDataCommand(Host, CMD_WRITE_MULTIPLE_BLOCK, Address, Buffer, Length);
}
