// Card bring-up state machine, selection, bus width and recovery.
#ifndef DRIVER_SDHOST_BRINGUP_H
#define DRIVER_SDHOST_BRINGUP_H

#include "driver/sdhost/card.h"

BOOLEAN SetCardState(PSD_HOST Host, USHORT Target);
BOOLEAN IdentifyCard(PSD_HOST Host);
BOOLEAN IdentifySdCard(PSD_HOST Host);
BOOLEAN SelectCard(PSD_HOST Host);
// Bounded wait for the card-ready bit (the card no longer busy); FALSE, with
// Result RESULT_TIMEOUT, when it never came.
BOOLEAN WaitForCardReady(PSD_HOST Host);
BOOLEAN DeselectCard(PSD_HOST Host);
BOOLEAN SetBusWidth(PSD_HOST Host, USHORT OneBitBus);
BOOLEAN SendCardStatus(PSD_HOST Host);
VOID RecoverCard(PSD_HOST Host);
// TRUE when the card is selected at its settled block length, ready for a
// data command; otherwise the card is brought up anew first. FALSE, with
// Result saying why, when it still is not.
BOOLEAN PrepareCardForData(PSD_HOST Host);
VOID BringUpInsertedCard(PSD_HOST Host);
VOID DetectCardAtInit(PSD_HOST Host);
// A card event was seen: the system is to be told of a changed medium, and
// the card in the slot is to be brought up before it is used again.
VOID NoteCardChange(PSD_HOST Host);
// Brings up the card in the slot after a card event, from power-off; with
// the slot empty the card's power stays off. Nothing happens without one.
VOID BringUpChangedCard(PSD_HOST Host);

#endif  // DRIVER_SDHOST_BRINGUP_H
