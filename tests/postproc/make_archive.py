#!/usr/bin/env python3
"""Writes a zip or tar archive from a JSON list of members, for the extraction tests.

usage: make_archive.py OUT FORMAT MEMBERS_JSON
FORMAT: zip, tar, tar.gz, tar.xz or tar.bz2.
A member: {"name": ..., "type": "file" | "dir" | "symlink" | "hardlink" | "fifo" | "chr" | "blk",
           "data": text (files), "target": text (links), "bad_crc": true (zip files: the stored
           bytes are altered after writing, so the CRC no longer matches)}.
Names are written exactly as given: traversal, absolute and drive-letter names included.
"""
import io
import json
import sys
import tarfile
import zipfile


def write_zip(out, members):
    corrupt = []
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for m in members:
            info = zipfile.ZipInfo(m["name"])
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
            z.writestr(info, data)
            if m.get("bad_crc"):
                corrupt.append(data)
    if corrupt:
        raw = bytearray(open(out, "rb").read())
        for data in corrupt:
            at = raw.find(data)
            raw[at] ^= 0x20
        open(out, "wb").write(bytes(raw))


TAR_TYPES = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
             "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE, "blk": tarfile.BLKTYPE}


def write_tar(out, fmt, members):
    mode = "w" if fmt == "tar" else "w:" + fmt.split(".")[1]
    with tarfile.open(out, mode, format=tarfile.GNU_FORMAT) as t:
        for m in members:
            info = tarfile.TarInfo(m["name"])
            kind = m.get("type", "file")
            data = m.get("data", "").encode()
            if kind == "file":
                info.size = len(data)
                info.mode = 0o644
                t.addfile(info, io.BytesIO(data))
                continue
            info.type = TAR_TYPES[kind]
            info.linkname = m.get("target", "")
            info.mode = 0o755
            t.addfile(info)


def main():
    out, fmt, members = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    if fmt == "zip":
        write_zip(out, members)
    else:
        write_tar(out, fmt, members)


if __name__ == "__main__":
    main()
