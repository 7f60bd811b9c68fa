// The prose of sdctl's manual page and of its reference (docs/sdctl.md):
// written once here, so that the two never say different things.
#ifndef TOOLS_SDCTL_REFERENCE_TEXT_H
#define TOOLS_SDCTL_REFERENCE_TEXT_H

namespace sdctl {

// A titled piece of prose: plain text, paragraphs separated by empty lines,
// lines starting with two spaces shown as they stand.
struct ReferenceSection {
  // The heading; for kEnvironment entries it is the variable's name.
  const char* title;
  // Paragraphs within one string are split by "\n\n", and each text ends with "\n". Some figures
  // restate values set in code: the 64 KiB limit matches kJsonDataLimit, and SDCTL_PROGRESS_AFTER
  // with its default of one second matches progress.cpp, so a change to one must be made in the
  // other too.
  const char* text;
};

// What sdctl does beyond each subcommand's own help, in the order shown.
inline constexpr ReferenceSection kBehaviour[] = {
    {"Output",
     "For a person: lines of text on standard output; diagnostics on standard error. With --json: one JSON\n"
     "document on standard output, whatever happens (also for usage errors and --help): snake_case fields,\n"
     "numbers as numbers, exit_status always and error when something failed; binary data as data_base64\n"
     "with data_length, at most 64 KiB (more needs --out FILE). With --out - the data alone goes to standard\n"
     "output and every line for a person (in a session the step headers too) goes to standard error.\n"
     "`serve --json` prints {\"listening\": ADDRESS} on a line of its own as soon as it listens, and the\n"
     "document when it stops.\n"},
    {"The card and its image",
     "Every invocation builds a fresh bench (simulated port driver, controller model, card model), loads the\n"
     "driver into it and talks to it only through requests on the port driver, as an application would.\n"
     "\n"
     "Without --image the card is held in memory: everything written to it is gone when sdctl exits. With\n"
     "--image PATH the card reads and writes that file in place; the file must exist (`sdctl image create\n"
     "PATH` or --create makes one; an empty PATH is a usage error). sdctl holds an advisory lock on it while\n"
     "it runs: a second sdctl on the same image is refused (exit 26) unless both are --read-only. A\n"
     "--read-only image is a write-protected card: MODE SENSE shows it, writes end in DATA PROTECT, and\n"
     "sdctl refuses its own writing commands before sending anything (exit 7).\n"
     "\n"
     "The disk's blocks are 512 bytes on every card (a card with longer blocks is told to move 512); card-info\n"
     "and info still describe the card as its CSD does.\n"},
    {"Block commands: ranges, failures, interruptions",
     "read, write, verify and fill send TEST UNIT READY and READ CAPACITY first, and move the data in requests\n"
     "of at most 64 KiB. A range past the end of the disk is refused before any request is sent (exit 22). A\n"
     "write from a file of known size is judged whole before anything is sent (whole blocks, or less than\n"
     "one block); a write from a pipe or a device is written as it comes, one request at a time, and stops at\n"
     "the end of the disk (exit 22 when the input holds more) or at a piece of a block at its end (not\n"
     "written, exit 1).\n"
     "\n"
     "When a request fails, sdctl reports what the requests before it covered (bytes_written, blocks_done)\n"
     "and names the failed request's blocks as possibly partly done (failed_request); the failing LBA is\n"
     "shown when the sense data carries one. SIGINT and SIGTERM stop a transfer between two requests: sdctl\n"
     "says how far it got, with --json prints the document with interrupted: true, and exits 130 or 143.\n"
     "`demo` reads the blocks it will overwrite first and puts them back on every path (a failure, a removed\n"
     "card, a signal); when it cannot, it saves them to a file beside the image and names the blocks.\n"},
    {"Card changes and unit attentions",
     "A card that leaves or enters the slot, or a different card found when the driver identifies the card\n"
     "again, is a change of medium: the disk reports UNIT ATTENTION, \"Not ready to ready change, medium may\n"
     "have changed\". read, write, verify and fill stop on it with exit 6 and say so (card_changed: true),\n"
     "unless --ignore-change is given. A fresh bench is first probed as an operating system probes a new\n"
     "disk, which takes the power-on unit attention; --cold leaves the bench exactly as it powers up. The\n"
     "lock, a held unit and armed faults last only for the invocation (or the session).\n"},
    {"The vendor lock",
     "`lock` takes the exclusive lock of the vendor interface: while it is held the disk path is shut out,\n"
     "and disk requests end in DATA PROTECT; sdctl says that the card is locked for the vendor interface.\n"
     "The card operations then go through the exclusive opcode 0xD0. The lock lasts only for the invocation\n"
     "(or the session): use it inside `session`.\n"},
};

// Each line is led by two spaces, the mark ReferenceSection text uses for lines shown as they
// stand, and ends with "\n".
inline constexpr const char* kExamples =
    "  sdctl demo\n"
    "  sdctl image create card.img --size 64M\n"
    "  sdctl --image card.img write 0 data.bin\n"
    "  sdctl --image card.img read 0 8 --out copy.bin\n"
    "  sdctl --image card.img verify 0 8 data.bin\n"
    "  sdctl --image card.img fill 100 16 --pattern 0xA5\n"
    "  head -c 1M /dev/urandom | sdctl --image card.img write 2048 -\n"
    "  sdctl --image card.img session lock pass-read 0 512 unlock\n"
    "  sdctl --fault swap-at:1ms session wait 5ms , read 0 1\n"
    "  sdctl --json --image card.img serve --listen 127.0.0.1:0\n";

// Every environment variable sdctl reads.
inline constexpr ReferenceSection kEnvironment[] = {
    {"SDCTL_PROGRESS_AFTER", "Seconds a transfer runs before its progress line shows on a terminal (default 1).\n"},
};

// Manual pages in name(section) form, on one line ending in a newline.
inline constexpr const char* kSeeAlso = "sg_raw(8), sg_dd(8), iscsi-ls(1), qemu-img(1), dd(1)\n";

}  // namespace sdctl

#endif  // TOOLS_SDCTL_REFERENCE_TEXT_H
