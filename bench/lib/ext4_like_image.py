#!/usr/bin/python3
"""Writes an ext4-like raw disk image of SIZE MiB to PATH, the same bytes on
every run: block groups of 128 MiB (4 KiB blocks), each with a superblock
copy in some, descriptors, bitmaps and an inode table, then directories,
text files, programs and compressed files placed one after another, and
free space that is mostly zeros with some stale data.

    ext4_like_image.py PATH SIZE
"""
import random, struct, sys
rnd = random.Random(17)
B = 4096
size = int(sys.argv[2]) << 20
group = 128 << 20
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz_/.") for _ in range(rnd.randint(2, 10))) for _ in range(8000)]
def text_pool(n):
    out = bytearray()
    while len(out) < n:
        line = b" ".join(rnd.choices(words, k=rnd.randint(3, 14)))
        out += (b"  " * rnd.randint(0, 3)) + line + b"\n"
    return bytes(out[:n])
TEXT = text_pool(8 << 20)
weights = [max(1, int(4000 / (1 + i) ** 1.3)) for i in range(256)]
perm = list(range(256)); rnd.shuffle(perm); perm.remove(0); perm.insert(0, 0)
def code_pool(n):
    out = bytearray()
    syms = [perm[i] for i in range(256)]
    while len(out) < n:
        k = rnd.randint(16, 256)
        out += bytes(rnd.choices(syms, weights=weights, k=k))
        r = rnd.random()
        if r < 0.2:
            out += bytes(rnd.randint(1, 64))
        elif r < 0.4 and len(out) > 4096:
            s = rnd.randint(len(out) - 4096, len(out) - 64)
            out += out[s:s + rnd.randint(8, 64)]
    return bytes(out[:n])
CODE = code_pool(8 << 20)
def piece(pool, n):
    s = rnd.randint(0, len(pool) - n)
    return pool[s:s + n]
def inode_table(used):
    out = bytearray()
    for i in range(8192):
        if i < used:
            ino = struct.pack("<HHIIIIIHHII", rnd.choice([0o100644, 0o100755, 0o40755, 0o120777]), 0, rnd.randint(0, 1 << 20),
                              1700000000 + rnd.randint(0, 1 << 20), 1700000000, 1700000000, 0, 0, 1, rnd.randint(0, 64), 0x80000)
            ino += struct.pack("<HHHHI", 0xF30A, 1, 4, 0, 0) + struct.pack("<IHHI", 0, 1, 0, rnd.randint(0, 1 << 24))
            out += ino + bytes(256 - len(ino))
        else:
            out += bytes(256)
    return bytes(out)
with open(sys.argv[1], "wb") as f:
    written = 0
    g = 0
    while written < size:
        chunk = bytearray()
        if g in (0, 1, 3, 5, 7, 9):
            sb = bytes(1024) + struct.pack("<IIIIIIIIIIIIIIHH", 65536, 262144, 13107, 200000, 60000, 0, 2, 2, 32768, 32768, 8192,
                                            1700000000, 1700000000, 1, 65535, 0xEF53) + bytes(range(64)) * 4
            chunk += sb + bytes(B - len(sb))
            chunk += b"".join(struct.pack("<IIIHHH", 1 + i * 32768, 2 + i * 32768, 3 + i * 32768, rnd.randint(0, 32768), 8000, 2) + bytes(46) for i in range(8))
            chunk += bytes(B - len(chunk) % B)
        fill = max(0.15, 0.8 - 0.1 * g)
        used_inodes = int(8192 * fill * 0.5)
        bitmap = bytes([0xff]) * int(4096 * fill) + bytes(4096 - int(4096 * fill))
        chunk += bitmap + bytes([0xff]) * (used_inodes // 8) + bytes(B - used_inodes // 8)
        chunk += inode_table(used_inodes)
        data = group - len(chunk)
        used = int(data * fill) // B * B
        pos = 0
        while pos < used:
            r = rnd.random()
            if r < 0.05:   # directory block
                n = B
                d = bytearray()
                while len(d) < B - 64:
                    name = rnd.choice(words)
                    d += struct.pack("<IHBB", rnd.randint(12, 1 << 20), 8 + ((len(name) + 3) // 4) * 4, len(name), 1) + name
                    d += bytes((4 - len(name) % 4) % 4)
                blk = bytes(d) + bytes(B - len(d))
            elif r < 0.45:  # text file
                n = rnd.choice([1, 1, 2, 3, 5, 8, 20]) * B
                blk = piece(TEXT, n - rnd.randint(0, B - 1)); blk += bytes(n - len(blk))
            elif r < 0.8:   # program or library
                n = rnd.choice([2, 4, 16, 64, 256]) * B
                blk = piece(CODE, n)
            else:           # compressed file
                n = rnd.choice([1, 4, 16, 128, 512]) * B
                blk = rnd.randbytes(n - rnd.randint(0, B - 1)); blk += bytes(n - len(blk))
            n = min(n, used - pos)
            chunk += blk[:n]
            pos += n
        free = data - used
        # Free space: zeros, with stale blocks left by deleted files.
        while free > 0:
            n = min(free, rnd.choice([1, 16, 256, 1024]) * B)
            chunk += (piece(TEXT, n) if rnd.random() < 0.1 else bytes(n))
            free -= n
        chunk = chunk[:min(group, size - written)]
        f.write(chunk)
        written += len(chunk)
        g += 1
