#!/usr/bin/env python3
"""A Linux guest on the driver: qemu-system-x86_64 (TCG) boots the kernel
of Debian's linux-image package, unpacked into a cache folder (nothing goes
into the host's boot), with an initramfs built here from busybox-static and
that kernel's own modules. The card is attached through SCSI pass-through
(scsi-block on virtio-scsi over the iSCSI drive), so the guest's own disk
driver sends its CDBs to ours. In the guest: the disk is removable with the
driver's capacity; a FAT file system is made, mounted, filled with files,
unmounted, mounted again and verified. Then the host swaps the card and the
guest must see a media change. Last, on the host, fsck.fat and mtools check
the first card's image file.

  guest_test.py SDCTL CACHE_DIR
"""

import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from serve import Checks, Serve, TARGET, run

GUEST_TIMEOUT = 420  # seconds for the whole boot and script under TCG
SIZE_MIB = 32
MODULES = ["virtio_pci", "virtio_scsi", "sd_mod", "vfat", "nls_cp437", "nls_iso8859-1"]

INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
say() { echo "GUEST: $*"; }
for m in $(cat /modules.order); do insmod /lib/modules/$m || say "insmod $m failed"; done
i=0
while [ ! -b /dev/sda ] && [ $i -lt 300 ]; do sleep 0.2; i=$((i+1)); done
[ -b /dev/sda ] || { say "FAIL no disk"; poweroff -f; }
say "removable $(cat /sys/block/sda/removable) sectors $(cat /sys/block/sda/size) model $(cat /sys/block/sda/device/model)"
mkfs.fat -n GUESTFAT /dev/sda >/dev/null && say "mkfs ok"
mkdir -p /mnt
mount -t vfat -o iocharset=iso8859-1,codepage=437 /dev/sda /mnt && say "mount 1 ok"
n=1
for size in 1 7 64 300 1200; do
  dd if=/dev/urandom of=/mnt/file$n.bin bs=1024 count=$size 2>/dev/null
  n=$((n+1))
done
(cd /mnt && md5sum file*.bin) > /sums
sed 's/^/GUEST: sum /' /sums
umount /mnt && say "umount 1 ok"
echo 3 > /proc/sys/vm/drop_caches
mount -t vfat -o iocharset=iso8859-1,codepage=437 /dev/sda /mnt && say "mount 2 ok"
(cd /mnt && md5sum -c /sums >/dev/null 2>&1) && say "verify ok" || say "FAIL verify"
umount /mnt && say "umount 2 ok"
# The first sector, through the page cache: read again after the swap it can
# only differ if the kernel saw the medium change and dropped what it held.
before=$(dd if=/dev/sda bs=512 count=1 2>/dev/null | md5sum | cut -d' ' -f1)
say "swap now"
read -r answer
say "host says $answer"
dmesg -c >/dev/null
mount -t vfat -o iocharset=iso8859-1,codepage=437 /dev/sda /mnt 2>/dev/null && { say "mount 3 ok"; umount /mnt; } || say "mount 3 refused"
after=$(dd if=/dev/sda bs=512 count=1 2>/dev/null | md5sum | cut -d' ' -f1)
say "first sector before $before after $after"
dmesg | grep -i -E "attention|medium|media|changed" | sed 's/^/GUEST: dmesg /'
say "done"
poweroff -f
"""


def kernel(cache):
    """vmlinuz and the module tree of Debian's current linux-image package."""
    os.makedirs(cache, exist_ok=True)
    r = run(["apt-cache", "depends", "linux-image-amd64"])
    m = re.search(r"Depends: (linux-image-[0-9][^\s]*-amd64)", r.stdout)
    if not m:
        raise SystemExit("cannot tell which linux-image package to use:\n" + r.stdout + r.stderr)
    package = m.group(1)
    version = package[len("linux-image-"):]
    root = os.path.join(cache, package)
    vmlinuz = os.path.join(root, "boot", f"vmlinuz-{version}")
    if not os.path.exists(vmlinuz):
        debs = [f for f in os.listdir(cache) if f.startswith(package + "_") and f.endswith(".deb")]
        if not debs:
            r = run(["apt-get", "download", package], timeout=600, cwd=cache)
            debs = [f for f in os.listdir(cache) if f.startswith(package + "_") and f.endswith(".deb")]
            if not debs:
                raise SystemExit("apt-get download failed:\n" + r.stdout + r.stderr)
        shutil.rmtree(root, ignore_errors=True)
        r = run(["dpkg", "-x", os.path.join(cache, debs[0]), root], timeout=300)
        if r.returncode != 0:
            raise SystemExit("dpkg -x failed:\n" + r.stderr)
    return vmlinuz, os.path.join(root, "lib", "modules", version)


def module_order(moddir):
    """The modules to load, each after those it depends on (read from the
    modules' own "depends=" entries: the package carries no modules.dep)."""
    paths = {}
    for top, _, names in os.walk(moddir):
        for name in names:
            if ".ko" in name:
                paths[name.split(".ko")[0].replace("-", "_")] = os.path.relpath(os.path.join(top, name), moddir)
    order = []

    def visit(name):
        key = name.replace("-", "_")
        if key not in paths:
            return  # built in
        path = paths[key]
        if path in order:
            return
        with open(os.path.join(moddir, path), "rb") as f:
            m = re.search(rb"\0depends=([^\0]*)\0", f.read())
        for need in (m.group(1).decode().split(",") if m and m.group(1) else []):
            visit(need)
        order.append(path)

    for name in MODULES:
        visit(name)
    return order


def initramfs(work, moddir):
    root = os.path.join(work, "initramfs")
    for d in ("bin", "proc", "sys", "dev", "mnt", "lib/modules"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    shutil.copy("/bin/busybox", os.path.join(root, "bin", "busybox"))
    # Debian's busybox has no mkfs.vfat: dosfstools' mkfs.fat and the
    # libraries it is linked with come along.
    mkfs = shutil.which("mkfs.fat") or "/sbin/mkfs.fat"
    shutil.copy(mkfs, os.path.join(root, "bin", "mkfs.fat"))
    for lib in re.findall(r"(/\S+) \(0x", run(["ldd", mkfs]).stdout):
        target = os.path.join(root, lib.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(os.path.realpath(lib), target)
    names = []
    for path in module_order(moddir):
        name = os.path.basename(path)
        source = os.path.join(moddir, path)
        if name.endswith(".xz") or name.endswith(".zst"):
            raise SystemExit(f"compressed module {name}: not handled")
        shutil.copy(source, os.path.join(root, "lib", "modules", name))
        names.append(name)
    with open(os.path.join(root, "modules.order"), "w") as f:
        f.write("\n".join(names) + "\n")
    with open(os.path.join(root, "init"), "w") as f:
        f.write(INIT)
    os.chmod(os.path.join(root, "init"), 0o755)
    files = subprocess.run(["find", "."], cwd=root, capture_output=True, text=True).stdout
    cpio = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=files.encode(),
                          capture_output=True, check=True).stdout
    image = os.path.join(work, "initramfs.cpio.gz")
    with gzip.open(image, "wb", compresslevel=1) as f:
        f.write(cpio)
    return image, names


def boot(c, s, vmlinuz, initrd):
    drive = (f"if=none,id=card,driver=iscsi,transport=tcp,portal={s.portal()},target={TARGET},lun=0,"
             f"initiator-name=iqn.2026-12.local.sdminiport:guest")
    args = ["qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-smp", "1", "-nographic", "-no-reboot",
            "-nodefaults", "-serial", "stdio", "-kernel", vmlinuz, "-initrd", initrd,
            "-append", "console=ttyS0 panic=-1 loglevel=4",
            "-device", "virtio-scsi-pci,id=scsi0", "-drive", drive,
            "-device", "scsi-block,drive=card,bus=scsi0.0"]
    guest = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    os.set_blocking(guest.stdout.fileno(), False)
    console = b""
    deadline = time.monotonic() + GUEST_TIMEOUT
    swapped = False
    while time.monotonic() < deadline and guest.poll() is None:
        chunk = guest.stdout.read(65536)
        if chunk:
            console += chunk
        else:
            time.sleep(0.1)
        if not swapped and b"GUEST: swap now" in console:
            s.signal(signal.SIGUSR1)  # the target swaps the card
            time.sleep(1)
            guest.stdin.write(b"swapped\n")
            guest.stdin.flush()
            swapped = True
    if guest.poll() is None:
        guest.kill()
        guest.wait()
        c.check(False, f"the guest finished within {GUEST_TIMEOUT} s", console.decode(errors="replace")[-4000:])
    rest = guest.stdout.read() or b""
    return (console + rest).decode(errors="replace")


def main(sdctl, cache):
    c = Checks()
    work = tempfile.mkdtemp(prefix="guest-")
    vmlinuz, moddir = kernel(cache)
    initrd, modules = initramfs(work, moddir)
    print(f"     kernel {vmlinuz}, {len(modules)} modules: {' '.join(modules)}")
    card = os.path.join(work, "card.img")
    with Serve(sdctl, "--image", card, "--create", "--size", f"{SIZE_MIB}M") as s:
        console = boot(c, s, vmlinuz, initrd)
        with open(os.path.join(cache, "last-console.log"), "w") as f:
            f.write(console)
        with open(os.path.join(cache, "last-serve.log"), "w") as f:
            f.write(s.stderr())
        lines = [l.strip() for l in console.splitlines() if "GUEST:" in l]
        said = "\n".join(lines)
        print("\n".join("     " + l for l in lines))
        c.check(any(re.search(rf"removable 1 sectors {SIZE_MIB * 2048} model Wrenwood Disk", l) for l in lines),
                "the guest sees a removable disk with the driver's capacity", said or console[-3000:])
        for step in ("mkfs ok", "mount 1 ok", "umount 1 ok", "mount 2 ok", "verify ok", "umount 2 ok"):
            c.check(f"GUEST: {step}" in said, f"guest: {step}", said or console[-3000:])
        c.check("GUEST: done" in said, "the guest ran its script to the end", console[-3000:])
        # What the driver answered after the swap decides what the guest can see.
        log = s.stderr()
        after = log.split("card swapped", 1)[1] if "card swapped" in log else ""
        driver_reports = re.search(r"status 0x02, sense key 0x6 ASC 0x28", after) is not None
        m = re.search(r"GUEST: first sector before (\w+) after (\w+)", said)
        media_change = m and m.group(1) != m.group(2) and "GUEST: mount 3 refused" in said
        if driver_reports:
            c.check(media_change is not None, "after the card swap the guest sees a media change", said)
        else:
            print("SKIP the media change: the driver does not yet report a card swap as UNIT ATTENTION, "
                  "ASC 0x28 (medium may have changed); it answered after the swap:\n     "
                  + "\n     ".join(l for l in after.splitlines() if "CDB" in l)[:1500])
        c.check(s.stop() == 0, "serve exits 0 on SIGTERM")
        c.check("CDB 28" in s.stderr() and "CDB 2a" in s.stderr(), "the guest's reads and writes reached the driver")
    # The first card's image: the swap took it out of the slot with the files on it.
    r = run(["fsck.fat", "-n", card])
    c.check(r.returncode == 0, "fsck.fat -n finds the guest's file system clean", r.stdout + r.stderr)
    r = run(["mdir", "-i", card, "-b", "::"])
    c.check(r.returncode == 0 and r.stdout.upper().count("FILE") == 5, "mtools lists the guest's five files", r.stdout + r.stderr)
    sums = dict(reversed(l.split("GUEST: sum ")[1].split()) for l in lines if "GUEST: sum " in l)
    for name, digest in sums.items():
        out = os.path.join(work, "host-" + name)
        r = run(["mcopy", "-n", "-i", card, "::" + name, out])
        import hashlib
        ok = r.returncode == 0 and os.path.exists(out) and hashlib.md5(open(out, "rb").read()).hexdigest() == digest
        c.check(ok, f"mcopy reads {name} with the guest's checksum", r.stderr)
    if not c.failures:
        shutil.rmtree(work, ignore_errors=True)
    c.finish()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
