#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes the hostile book files of bench/hostile.sh into a folder (argument 1)."""
import os, struct, sys, zipfile, zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
CONTAINER = ('<?xml version="1.0"?><container><rootfiles><rootfile full-path="content.opf"/>'
             '</rootfiles></container>')

def epub(name, entries):
    with zipfile.ZipFile(os.path.join(out, name), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo('mimetype'), 'application/epub+zip')
        for n, data in entries:
            z.writestr(n, data)

# Many package documents and no container; a container naming many missing package documents.
epub('opf-8000.epub', [('p%d.opf' % i, '<x/>') for i in range(8000)])
epub('rootfiles-8000.epub', [('META-INF/container.xml',
      '<?xml version="1.0"?><container><rootfiles>' +
      ''.join('<rootfile full-path="gone%d.opf"/>' % i for i in range(8000)) +
      '</rootfiles></container>')])
# A 250 MiB package document, a few hundred KiB compressed.
with zipfile.ZipFile(os.path.join(out, 'opf-250mib.epub'), 'w', zipfile.ZIP_DEFLATED,
                     compresslevel=9) as z:
    z.writestr('META-INF/container.xml', CONTAINER)
    with z.open('content.opf', 'w', force_zip64=True) as f:
        f.write(b'<package><metadata><dc:title>Big</dc:title>')
        chunk = b' ' * (1 << 20)
        for _ in range(250):
            f.write(chunk)
        f.write(b'</metadata></package>')

def pdf(name, objects, info='/Title (Hostile)'):
    data = b'%PDF-1.4\n'
    offsets = []
    for i, o in enumerate(objects):
        offsets.append(len(data))
        data += b'%d 0 obj\n' % (i + 1) + o + b'\nendobj\n'
    xref = len(data)
    data += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objects) + 1)
    for off in offsets:
        data += b'%010d 00000 n \n' % off
    data += (b'trailer\n<< /Size %d /Root 1 0 R /Info << %s >> >>\nstartxref\n%d\n%%%%EOF\n'
             % (len(objects) + 1, info.encode(), xref))
    open(os.path.join(out, name), 'wb').write(data)

def stream(dictionary, content):
    return b'<< ' + dictionary + b' /Length %d >>\nstream\n' % len(content) + content + b'\nendstream'

def forms_pdf(name, levels):
    first = 5
    objs = [b'<< /Type /Catalog /Pages 2 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
            b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << /F %d 0 R >> >> /Contents 4 0 R >>' % (first + levels - 1),
            stream(b'', b'/F Do')]
    for i in range(levels):
        if i == 0:
            objs.append(stream(b'/Type /XObject /Subtype /Form /BBox [0 0 200 200]', b'0 0 1 1 re f'))
        else:
            objs.append(stream(b'/Type /XObject /Subtype /Form /BBox [0 0 200 200] /Resources << /XObject << /G %d 0 R >> >>' % (first + i - 1),
                               b'/G Do /G Do /G Do /G Do'))
    pdf(name, objs)

forms_pdf('forms-4^10.pdf', 11)
forms_pdf('forms-4^14.pdf', 15)
# An image claiming 100000 x 100000 pixels, drawn over the page.
img = zlib.compress(b'\0' * 4096)
pdf('image-100000.pdf', [b'<< /Type /Catalog /Pages 2 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /I 5 0 R >> >> /Contents 4 0 R >>',
    stream(b'', b'q 612 0 0 792 0 0 cm /I Do Q'),
    stream(b'/Type /XObject /Subtype /Image /Width 100000 /Height 100000 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode', img)])

# A 1 GiB .mobi: a PalmDB header and then nothing (a sparse file).
with open(os.path.join(out, 'huge.mobi'), 'wb') as f:
    header = bytearray(78)
    header[0:4] = b'Huge'
    header[60:68] = b'BOOKMOBI'
    f.write(header)
    f.truncate(1 << 30)

# A CBZ whose cover is a 10000 x 10000 RGB TIFF in one deflated strip.
side = 10000
raw = zlib.compressobj(9)
strip = b''.join(raw.compress(b'\x80' * (side * 3)) for _ in range(side)) + raw.flush()
entries = [(256, 4, 1, side), (257, 4, 1, side), (258, 3, 3, None), (259, 3, 1, 8),
           (262, 3, 1, 2), (273, 4, 1, None), (277, 3, 1, 3), (278, 4, 1, side),
           (279, 4, 1, len(strip)), (284, 3, 1, 1)]
ifd_at = 8
bps_at = ifd_at + 2 + 12 * len(entries) + 4
strip_at = bps_at + 6
tiff = bytearray(b'II*\0' + struct.pack('<I', ifd_at))
tiff += struct.pack('<H', len(entries))
for tag, typ, count, value in entries:
    if tag == 258:
        value = bps_at
    if tag == 273:
        value = strip_at
    tiff += struct.pack('<HHI', tag, typ, count)
    tiff += struct.pack('<HH', value, 0) if typ == 3 and count == 1 else struct.pack('<I', value)
tiff += struct.pack('<I', 0)
tiff += struct.pack('<HHH', 8, 8, 8)
tiff += strip
with zipfile.ZipFile(os.path.join(out, 'tiff-strip.cbz'), 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('cover.jpg', bytes(tiff))  # the decoder goes by the bytes, not the name

# An EPUB whose container names 40 package documents, each 1 MB of empty elements that deflate
# to about a kilobyte: every one parses into a tree of tens of megabytes.
opf = ('<package><metadata><dc:title>Forty</dc:title></metadata><manifest>' + '<a/>' * 249000 +
       '</manifest></package>')
epub('rootfiles-40.epub', [('META-INF/container.xml',
      '<?xml version="1.0"?><container><rootfiles>' +
      ''.join('<rootfile full-path="p%d.opf"/>' % i for i in range(40)) +
      '</rootfiles></container>')] + [('p%d.opf' % i, opf) for i in range(40)])

# A CBZ whose cover is a progressive JPEG header claiming 10000 x 10000 pixels (4:2:0), its one
# DC scan cut short: the whole image's coefficients would be held until the last scan.
def segment(marker, body):
    return b'\xff' + bytes([marker]) + struct.pack('>H', len(body) + 2) + body
jpeg = b'\xff\xd8'
jpeg += segment(0xDB, b'\x00' + b'\x01' * 64)
jpeg += segment(0xC2, struct.pack('>BHHB', 8, 10000, 10000, 3) + b'\x01\x22\x00\x02\x11\x00\x03\x11\x00')
jpeg += segment(0xC4, b'\x00' + b'\x01' + b'\x00' * 15 + b'\x00')
jpeg += segment(0xFE, b'hostile' * 340)
jpeg += segment(0xDA, b'\x03\x01\x00\x02\x00\x03\x00\x00\x00\x00') + b'\x00' * 64 + b'\xff\xd9'
with zipfile.ZipFile(os.path.join(out, 'progressive-10000.cbz'), 'w', zipfile.ZIP_STORED) as z:
    z.writestr('cover.jpg', jpeg)
