#!/usr/bin/env python3
"""QEMU's iSCSI block driver against `sdctl serve`: qemu-img info, a FAT
image made with mkfs.fat and mtools converted onto the card and back and
compared, qemu-io writes and reads with patterns at random offsets and
lengths, verified; then, with the target stopped, fsck.fat and mtools on
the card's image file."""

import hashlib
import os
import random
import sys
import tempfile

from serve import Checks, Serve, TARGET, run

SIZE_MIB = 16


def image_opts(s, digest):
    return (f"driver=iscsi,transport=tcp,portal={s.portal()},target={TARGET},lun=0,"
            f"header-digest={digest}")


def main(sdctl):
    c = Checks()
    work = tempfile.mkdtemp(prefix="qemu-clients-")
    card = os.path.join(work, "card.img")
    fat = os.path.join(work, "fat.img")
    back = os.path.join(work, "back.img")

    # The FAT image, with files of known contents.
    files = {}
    rng = random.Random(10)
    r = run(["mkfs.fat", "-C", "-n", "SDCARD", fat, str(SIZE_MIB * 1024)])
    c.check(r.returncode == 0, "mkfs.fat makes the image", r.stderr)
    for i in range(4):
        name = f"file{i}.bin"
        data = bytes(rng.getrandbits(8) for _ in range(rng.randrange(1000, 200000)))
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        files[name.upper()] = hashlib.sha256(data).hexdigest()
        r = run(["mcopy", "-i", fat, path, "::" + name])
        c.check(r.returncode == 0, f"mcopy puts {name} on the image", r.stderr)

    with Serve(sdctl, "--image", card, "--create", "--size", f"{SIZE_MIB}M") as s:
        url = s.url()
        r = run(["qemu-img", "info", url])
        c.check(r.returncode == 0 and f"virtual size: {SIZE_MIB} MiB ({SIZE_MIB << 20} bytes)" in r.stdout,
                "qemu-img info shows the driver's capacity", r.stdout + r.stderr)

        # qemu-io: patterns at random offsets and lengths, written then read back.
        rng = random.Random(20)
        commands = []
        regions = []
        for i in range(24):
            length = rng.choice([512, 4096, 65536, 70000, 131072, 300000, rng.randrange(1, 200000)])
            offset = rng.randrange(0, (SIZE_MIB << 20) - length)
            if any(offset < b + l and b < offset + length for b, l, _ in regions):
                continue
            pattern = (i * 37 + 11) % 256
            regions.append((offset, length, pattern))
            commands += ["-c", f"write -P {pattern} {offset} {length}"]
        for offset, length, pattern in regions:
            commands += ["-c", f"read -P {pattern} {offset} {length}"]
        # The CRC32C header digest on the same traffic.
        r = run(["qemu-io", "-t", "none", "--image-opts", image_opts(s, "crc32c"), *commands], timeout=300)
        mismatches = r.stdout.count("Pattern verification failed")
        # The driver refuses SYNCHRONIZE CACHE (it keeps no cache: a write
        # completes once the card has the blocks), so qemu-io's flush on
        # the way out fails and it exits 1; every write and read must still
        # have succeeded and verified.
        other_errors = [l for l in r.stderr.splitlines() if l.strip() and "SYNCHRONIZECACHE10" not in l]
        c.check(mismatches == 0 and "failed" not in r.stdout and not other_errors
                and r.stdout.count("wrote ") == len(regions) and r.stdout.count("read ") == len(regions),
                f"qemu-io: {len(regions)} writes and reads at random offsets verified (header digest on)",
                f"wrote {r.stdout.count('wrote ')} read {r.stdout.count('read ')} of {len(regions)}; "
                + "\n".join(l for l in r.stdout.splitlines() if "fail" in l.lower())[:2000] + "\n".join(other_errors))
        c.check(r.returncode in (0, 1) and "SYNCHRONIZECACHE10 failed: SENSE KEY:ILLEGAL_REQUEST(5) "
                "ASCQ:INVALID_OPERATION_CODE(0x2000)" in r.stderr,
                "qemu-io: only the flush fails, refused by the driver as an unsupported command", r.stderr[-1000:])

        r = run(["qemu-img", "convert", "-n", "-f", "raw", "-O", "raw", fat, url], timeout=300)
        c.check(r.returncode == 0, "qemu-img convert: the FAT image onto the card", r.stderr)
        r = run(["qemu-img", "convert", "-f", "raw", "-O", "raw", url, back], timeout=300)
        c.check(r.returncode == 0, "qemu-img convert: the card back into a file", r.stderr)
        r = run(["qemu-img", "compare", "-f", "raw", "-F", "raw", fat, back])
        c.check(r.returncode == 0, "qemu-img compare: what came back is what went on", r.stdout + r.stderr)
        r = run(["qemu-img", "compare", "-f", "raw", "-F", "raw", fat, url], timeout=300)
        c.check(r.returncode == 0, "qemu-img compare: the image against the card itself", r.stdout + r.stderr)
        c.check(s.stop() == 0, "serve exits 0 on SIGTERM")
        c.check("CDB 28" in s.stderr() and "CDB 2a" in s.stderr(), "the transfers went through the driver")

    # The target flushed the card's image file on the way out.
    r = run(["fsck.fat", "-n", card])
    c.check(r.returncode == 0, "fsck.fat -n finds the card's file system clean", r.stdout + r.stderr)
    r = run(["mdir", "-i", card, "::"])
    c.check(r.returncode == 0 and all(n.split(".")[0] in r.stdout.upper() for n in files),
            "mdir lists the files on the card", r.stdout + r.stderr)
    for name, digest in files.items():
        out = os.path.join(work, "out-" + name)
        r = run(["mcopy", "-n", "-i", card, "::" + name, out])
        ok = r.returncode == 0 and os.path.exists(out)
        if ok:
            with open(out, "rb") as f:
                ok = hashlib.sha256(f.read()).hexdigest() == digest
        c.check(ok, f"mcopy reads {name} back from the card with its checksum", r.stderr)
    c.finish()


if __name__ == "__main__":
    main(sys.argv[1])
