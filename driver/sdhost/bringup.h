// Card bring-up state machine, selection, bus width and recovery.
#ifndef DRIVER_SDHOST_BRINGUP_H
#define DRIVER_SDHOST_BRINGUP_H

#include "driver/miniport/adapter.h"

constexpr USHORT CARD_STATE_OFF = 0;       // card power off
constexpr USHORT CARD_STATE_POWERED = 1;   // powered, not identified
constexpr USHORT CARD_STATE_IDLE = 2;      // accepted CMD0; treated like POWERED
constexpr USHORT CARD_STATE_STANDBY = 3;   // identified, not selected
constexpr USHORT CARD_STATE_TRANSFER = 4;  // selected; data commands may be issued

BOOLEAN SetCardState(PADAPTER_EXTENSION Adapter, PUCHAR Registers, USHORT Target);
BOOLEAN IdentifyCard(PADAPTER_EXTENSION Adapter, PUCHAR Registers);
BOOLEAN IdentifySdCard(PADAPTER_EXTENSION Adapter, PUCHAR Registers);
BOOLEAN SelectCard(PADAPTER_EXTENSION Adapter, PUCHAR Registers);
BOOLEAN DeselectCard(PADAPTER_EXTENSION Adapter, PUCHAR Registers);
BOOLEAN SetBusWidth(PADAPTER_EXTENSION Adapter, PUCHAR Registers, USHORT OneBitBus);
BOOLEAN SendCardStatus(PADAPTER_EXTENSION Adapter, PUCHAR Registers);
VOID RecoverCard(PADAPTER_EXTENSION Adapter);
// TRUE when the card is selected at its settled block length, ready for a
// data command; otherwise the card is brought up anew first. FALSE, with
// Result saying why, when it still is not.
BOOLEAN PrepareCardForData(PADAPTER_EXTENSION Adapter);
VOID BringUpInsertedCard(PADAPTER_EXTENSION Adapter);
VOID DetectCardAtInit(PADAPTER_EXTENSION Adapter);
// A card event was seen: the system is to be told of a changed medium, and
// the card in the slot is to be brought up before it is used again.
VOID NoteCardChange(PADAPTER_EXTENSION Adapter);
// Brings up the card in the slot after a card event, from power-off; with
// the slot empty the card's power stays off. Nothing happens without one.
VOID BringUpChangedCard(PADAPTER_EXTENSION Adapter);

#endif  // DRIVER_SDHOST_BRINGUP_H
