#!/bin/sh
# Makes the real samples the tests judge by content, each with the tool that
# makes such files: a program and a library from the compiler, a .deb from
# dpkg-deb, an RPM from rpmbuild, a Windows program from mingw, an MSI from
# msibuild; and harmless files (PNG, PDF, zip, an office document). A
# sample whose tool is missing is left out, and the test that needs it says
# so (sh scripts/test.sh installs every tool).
set -u
out="$1"
cc="${2:-cc}"
mkdir -p "$out"
cd "$out" || exit 1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
have() { command -v "$1" >/dev/null 2>&1; }

# A Linux program and library, under names that say nothing.
printf 'int main(void) { return 0; }\n' >"$work/main.c"
printf 'int sample(void) { return 1; }\n' >"$work/lib.c"
"$cc" -o elf-program "$work/main.c" || true
"$cc" -shared -fPIC -o elf-library "$work/lib.c" || true
"$cc" -c -o elf-object "$work/lib.c" || true

if have dpkg-deb; then
  mkdir -p "$work/deb/DEBIAN"
  printf 'Package: sample\nVersion: 1.0\nArchitecture: all\nMaintainer: Tests <tests@example.org>\nDescription: a sample\n' \
    >"$work/deb/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$work/deb" package.deb >/dev/null || true
fi

if have rpmbuild; then
  mkdir -p "$work/rpm"
  cat >"$work/package.recipe" <<'EOF'
Name: sample
Version: 1.0
Release: 1
Summary: a sample
License: MIT
BuildArch: noarch
%description
A sample.
%files
EOF
  rpmbuild -bb --quiet --define "_topdir $work/rpm" "$work/package.recipe" >/dev/null 2>&1 &&
    cp "$work"/rpm/RPMS/noarch/*.rpm package.rpm || true
fi

if have x86_64-w64-mingw32-gcc; then
  x86_64-w64-mingw32-gcc -o pe-program.exe "$work/main.c" || true
  x86_64-w64-mingw32-gcc -shared -o pe-library.dll "$work/lib.c" || true
fi

if have msibuild; then
  rm -f installer.msi
  msibuild installer.msi -s "Sample" "Tovrel tests" "x64;1033" \
    "{12345678-1234-1234-1234-123456789012}" >/dev/null || true
fi

# Harmless kinds; and a compound file that is no installer: the MSI with
# the class id of a word-processor document ({00020906-...-46}) on its
# root entry.
python3 - <<'EOF'
import struct, zipfile, zlib, os
png = b"\x89PNG\r\n\x1a\n"
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png += chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"\x00\x00")) + chunk(b"IEND", b"")
open("image.png", "wb").write(png)
open("document.pdf", "wb").write(b"%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n")
with zipfile.ZipFile("archive.zip", "w") as z:
    z.writestr("setup.sh", "#!/bin/sh\necho hi\n")
with zipfile.ZipFile("letter.docx", "w") as z:
    z.writestr("[Content_Types].xml", "<Types/>")
    z.writestr("word/document.xml", "<document/>")
if os.path.exists("installer.msi"):
    data = bytearray(open("installer.msi", "rb").read())
    shift = struct.unpack_from("<H", data, 0x1E)[0]
    root = (struct.unpack_from("<I", data, 0x30)[0] + 1) << shift
    data[root + 0x50:root + 0x60] = bytes.fromhex("0609020000000000c000000000000046")
    open("letter.doc", "wb").write(bytes(data))
EOF
exit 0
