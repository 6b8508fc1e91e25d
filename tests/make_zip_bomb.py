"""Makes a zip bomb for flush_scan's tests: a member that inflates to 2 GiB
of zeros from 2 MiB or so, then a library beside it that must still be read.

    make_zip_bomb.py OUTPUT LIBRARY MEMBER
"""
import sys
import zipfile

output, library, member = sys.argv[1:4]
with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as archive:
    with archive.open("bomb.bin", "w", force_zip64=True) as bomb:
        zeros = bytes(1 << 20)
        for _ in range(2048):
            bomb.write(zeros)
    archive.write(library, member)
