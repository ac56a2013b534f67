#!/usr/bin/env python3
"""Writes a zip or tar archive from a JSON list of members, for the extraction tests.

usage: make_archive.py OUT FORMAT MEMBERS_JSON
FORMAT: zip, tar, tar.gz, tar.xz, tar.bz2, tar.zst or tar.lz4 (GNU tar headers; the last two
        through the zstd and lz4 tools), or pax.tar or pax.tar.gz (POSIX pax headers).
A member: {"name": ..., "type": "file" | "dir" | "symlink" | "hardlink" | "fifo" | "chr" | "blk",
           "data": text (files), "target": text (links), "bad_crc": true (zip files: the stored
           bytes are altered after writing, so the CRC no longer matches), "method": "deflate" |
           "bzip2" | "lzma" (zip files; stored otherwise), "wrong_size": true (zip files: the
           member is followed by a data descriptor, and the size it and the central directory
           give is one byte more than the data), "zeros": N (zip files: N zero bytes, deflated,
           in place of "data"), "mode_field": text (tar files: the header's 8-byte permission
           field is overwritten with this text, NUL-padded, and the header checksum redone),
           "raw_name": hex (the name's bytes, in place of "name": tar names as they are; zip
           names with the UTF-8 flag clear unless "utf8_flag": true), "pax": {"key": "value"}
           (tar files in the pax formats: records of the member's own extended header)}.
FORMAT zip64.zip: a zip whose end record sends the reader to the ZIP64 end record for the
central directory's size and offset.
Names are written exactly as given: traversal, absolute and drive-letter names included.
"""
import io
import json
import os
import struct
import subprocess
import sys
import tarfile
import zipfile

ZIP_METHODS = {"deflate": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}


class Unseekable(io.RawIOBase):
    """A sink zipfile cannot seek back in, so it follows each member with a data descriptor."""

    def __init__(self):
        super().__init__()
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def grow_uncompressed_size(raw, name):
    """Adds one to the uncompressed size of member `name` in the data descriptor after its
    data and in its central directory entry."""
    local = 0
    while raw[local + 30:local + 30 + len(name.encode())] != name.encode():
        local = raw.find(b"PK\x03\x04", local + 4)
    at = raw.find(b"PK\x07\x08", local)
    size, = struct.unpack_from("<I", raw, at + 12)
    struct.pack_into("<I", raw, at + 12, size + 1)
    entry = raw.find(b"PK\x01\x02")
    while entry >= 0:
        name_len, = struct.unpack_from("<H", raw, entry + 28)
        if raw[entry + 46:entry + 46 + name_len] == name.encode():
            struct.pack_into("<I", raw, entry + 24, size + 1)
        entry = raw.find(b"PK\x01\x02", entry + 4)


def member_name(m):
    """The member's name as text; raw bytes that are no UTF-8 ride along as surrogates."""
    if "raw_name" in m:
        return bytes.fromhex(m["raw_name"]).decode("utf-8", "surrogateescape")
    return m["name"]


def patch_raw_zip_names(raw, members):
    """Writes each "raw_name" member's bytes over the ASCII stand-in its entries were given,
    in its local header and its central directory entry, with the UTF-8 flag as asked."""
    entry = raw.find(b"PK\x01\x02")
    for m in members:
        name_len, = struct.unpack_from("<H", raw, entry + 28)
        local, = struct.unpack_from("<I", raw, entry + 42)
        if "raw_name" in m:
            name = bytes.fromhex(m["raw_name"])
            for at, flags_at in ((entry + 46, entry + 8), (local + 30, local + 6)):
                raw[at:at + len(name)] = name
                flags, = struct.unpack_from("<H", raw, flags_at)
                flags = flags | 0x800 if m.get("utf8_flag") else flags & ~0x800
                struct.pack_into("<H", raw, flags_at, flags)
        extra_len, comment_len = struct.unpack_from("<HH", raw, entry + 30)
        entry += 46 + name_len + extra_len + comment_len


def point_to_zip64_end(out):
    """Sets the end record's central directory size and offset to 0xFFFFFFFF, so that only
    the ZIP64 end record gives them."""
    raw = bytearray(open(out, "rb").read())
    end = raw.rfind(b"PK\x05\x06")
    struct.pack_into("<II", raw, end + 12, 0xFFFFFFFF, 0xFFFFFFFF)
    open(out, "wb").write(bytes(raw))


def write_zip(out, members):
    corrupt = []
    sink = Unseekable() if any(m.get("wrong_size") for m in members) else out
    with zipfile.ZipFile(sink, "w", zipfile.ZIP_STORED) as z:
        for m in members:
            # A raw name is written as an ASCII stand-in of its length, patched afterwards.
            info = zipfile.ZipInfo("~" * len(bytes.fromhex(m["raw_name"])) if "raw_name" in m else m["name"])
            info.compress_type = ZIP_METHODS.get(m.get("method"), zipfile.ZIP_STORED)
            kind = m.get("type", "file")
            data = m.get("data", "").encode()
            if kind == "dir":
                info.external_attr = (0o40755 << 16) | 0x10
            elif kind == "symlink":
                info.create_system = 3
                info.external_attr = 0o120777 << 16
                data = m["target"].encode()
            else:
                info.create_system = 3
                info.external_attr = 0o100644 << 16
            if "zeros" in m:
                info.compress_type = zipfile.ZIP_DEFLATED
                with z.open(info, "w", force_zip64=True) as w:
                    block = bytes(1 << 20)
                    for left in range(m["zeros"], 0, -len(block)):
                        w.write(block[:left])
                continue
            z.writestr(info, data)
            if m.get("bad_crc"):
                corrupt.append(data)
    if sink is not out:
        raw = sink.data
        for m in members:
            if m.get("wrong_size"):
                grow_uncompressed_size(raw, m["name"])
        open(out, "wb").write(bytes(raw))
    if any("raw_name" in m for m in members):
        raw = bytearray(open(out, "rb").read())
        patch_raw_zip_names(raw, members)
        open(out, "wb").write(bytes(raw))
    if corrupt:
        raw = bytearray(open(out, "rb").read())
        for data in corrupt:
            at = raw.find(data)
            raw[at] ^= 0x20
        open(out, "wb").write(bytes(raw))


TAR_TYPES = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
             "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE, "blk": tarfile.BLKTYPE}


def patch_mode_field(raw, name, text):
    """Overwrites the permission field of the header block that names `name` (or, for a
    name too long for the block, of the header after its extended ones)."""
    short = name.encode()[:100]
    at = 0
    while (raw[at:at + len(short)] != short or raw[at + 257:at + 262] != b"ustar"
           or raw[at + 156:at + 157] in (b"x", b"L")):
        at += 512
    raw[at + 100:at + 108] = text.encode().ljust(8, b"\0")
    raw[at + 148:at + 156] = b" " * 8
    raw[at + 148:at + 156] = b"%06o\0 " % sum(raw[at:at + 512])


# Compressions tarfile cannot write: a plain tar piped through the tool.
TOOL_FILTERS = {"zst": ["zstd", "-q", "-c"], "lz4": ["lz4", "-q", "-c"]}


def write_tar(out, fmt, members):
    suffix = fmt.split(".")[-1]
    if suffix in TOOL_FILTERS:
        plain = out + ".plain"
        write_tar(plain, "tar", members)
        with open(out, "wb") as f:
            subprocess.run(TOOL_FILTERS[suffix] + [plain], stdout=f, check=True)
        os.remove(plain)
        return
    mode = "w" if fmt.endswith("tar") else "w:" + suffix
    header = tarfile.PAX_FORMAT if fmt.startswith("pax.") else tarfile.GNU_FORMAT
    with tarfile.open(out, mode, format=header, encoding="utf-8", errors="surrogateescape") as t:
        for m in members:
            info = tarfile.TarInfo(member_name(m))
            kind = m.get("type", "file")
            data = m.get("data", "").encode()
            if kind == "file":
                info.size = len(data)
                info.mode = 0o644
                info.pax_headers = m.get("pax", {})
                t.addfile(info, io.BytesIO(data))
                continue
            info.type = TAR_TYPES[kind]
            info.linkname = m.get("target", "")
            info.mode = 0o755
            t.addfile(info)
    patches = [m for m in members if "mode_field" in m]
    if patches:
        if not fmt.endswith("tar"):
            sys.exit("mode_field needs an uncompressed tar")
        raw = bytearray(open(out, "rb").read())
        for m in patches:
            patch_mode_field(raw, m["name"], m["mode_field"])
        open(out, "wb").write(bytes(raw))


def main():
    out, fmt, members = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    if fmt == "zip":
        write_zip(out, members)
    elif fmt == "zip64.zip":
        zipfile.ZIP_FILECOUNT_LIMIT = 0  # any count: the ZIP64 end record is written
        write_zip(out, members)
        point_to_zip64_end(out)
    else:
        write_tar(out, fmt, members)


if __name__ == "__main__":
    main()
