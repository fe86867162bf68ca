// SPDX-License-Identifier: GPL-3.0-or-later
// The archive and XML operations and the EPUB and comic readers, on ZIP files written here.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "import/comic_reader.h"
#include "import/epub_reader.h"
#include "import/xml_tree.h"
#include "import/zip_archive.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

using test::TempDir;
using test::WriteFile;
using test::WriteZip;
using Entries = std::vector<std::pair<std::string, std::string>>;

// What `read(path, book)` makes of an archive of these entries, written to a file of its own.
template <class Read>
BookMetadata ReadZipped(const Entries& entries, Read read) {
  // The directory and the archive belong to this one call, and the record is returned by value, so
  // callers make their checks after `dir` has gone out of scope.
  TempDir dir;
  const std::string path = dir.file("book.zip");
  WriteZip(path, entries);
  BookMetadata book;
  read(path, book);
  return book;
}

BookMetadata ReadZippedEpub(const Entries& entries) {
  return ReadZipped(entries,
                    [](const std::string& path, BookMetadata& book) { ReadEpub(path, book); });
}

BookMetadata ReadZippedComic(const Entries& entries) {
  return ReadZipped(
      entries, [](const std::string& path, BookMetadata& book) { ReadComicArchive(path, book); });
}

// "<nothing>" stands for a missing value, so a table of plain strings can tell it from a value of
// no bytes, which would give "".
std::string AsText(const std::optional<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<nothing>");
}

// A one-entry ZIP written byte by byte, so that its header can claim any uncompressed size.
// The entry holds `zeros` zero bytes, deflated.
std::string HandMadeZip(const std::string& name, std::size_t zeros, std::uint32_t claimedSize) {
  std::string data;
  {
    // Zeroed so that the allocator fields are null, which makes zlib use its own allocator.
    z_stream z{};
    // Window bits of -15 give a raw deflate stream with neither zlib header nor checksum, which is
    // the form ZIP method 8 stores. The CRC that ZIP wants is computed separately below.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // One block of 1 MiB of zeros serves as the input of every round, since deflate only reads it.
    std::vector<unsigned char> in(1 << 20, 0), out(1 << 20);
    std::size_t left = zeros;
    int flush = Z_NO_FLUSH;
    // The body runs at least once, so `zeros` of 0 still reaches Z_FINISH and yields a complete,
    // empty deflate stream.
    do {
      const std::size_t n = std::min(left, in.size());
      left -= n;
      // Only the round that takes the last input may finish the stream. For 64 MiB the first 63
      // rounds pass Z_NO_FLUSH and the 64th, which brings `left` to 0, passes Z_FINISH.
      flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
      // A full output buffer means deflate may hold more, so it is called again with an emptied
      // buffer until it leaves room. Stopping earlier would lose compressed bytes.
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        // Only the part that deflate filled is kept: the buffer's size less the room still free.
        data.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
      } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
  }
  // The CRC covers the uncompressed bytes and is the true one, so the only untruth an archive from
  // here can hold is its uncompressed size. crc32 with a null buffer returns the starting value.
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  {
    std::vector<unsigned char> block(1 << 20, 0);
    for (std::size_t left = zeros; left > 0;) {
      const std::size_t n = std::min(left, block.size());
      crc = static_cast<std::uint32_t>(crc32(crc, block.data(), static_cast<uInt>(n)));
      left -= n;
    }
  }
  // ZIP numbers are little-endian. Bits above the lowest 16 are dropped, so a name longer than
  // 65535 bytes would get a wrong length.
  const auto u16 = [](std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  // The low half goes first, so 0x04034b50 comes out as the bytes 50 4B 03 04, the "PK" mark of a
  // local file header.
  const auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  const auto size = static_cast<std::uint32_t>(data.size());
  std::string zip;
  u32(zip, 0x04034b50);
  // In order: version needed, flags, method 8 for deflate, time, date. The date 0x21 is day 1 of
  // month 1 in year 0 of the DOS count, 1 January 1980; a plain 0 would have no valid day or
  // month.
  u16(zip, 20), u16(zip, 0), u16(zip, 8), u16(zip, 0), u16(zip, 0x21);
  // The compressed size is what `data` really holds; only the uncompressed size comes from the
  // caller. The central directory below repeats the same three values, so both headers tell the
  // same story.
  u32(zip, crc), u32(zip, size), u32(zip, claimedSize);
  u16(zip, static_cast<unsigned>(name.size())), u16(zip, 0);
  zip += name;
  zip += data;
  // Taken before the central directory is appended, because the end record must give its offset.
  // The local header has 30 fixed bytes, so for the name "huge.bin" this is 38 plus the compressed
  // size.
  const auto centralAt = static_cast<std::uint32_t>(zip.size());
  std::string central;
  u32(central, 0x02014b50);
  u16(central, 20), u16(central, 20), u16(central, 0), u16(central, 8), u16(central, 0),
      u16(central, 0x21);
  u32(central, crc), u32(central, size), u32(central, claimedSize);
  u16(central, static_cast<unsigned>(name.size())), u16(central, 0), u16(central, 0);
  // Disk number, internal and external attributes, then the offset of the local header, which is 0
  // because the entry opens the file.
  u16(central, 0), u16(central, 0), u32(central, 0), u32(central, 0);
  central += name;
  zip += central;
  // The end record: both disk numbers are 0, one entry on this disk and one in all, then the size
  // and offset of the central directory and an empty archive comment.
  u32(zip, 0x06054b50);
  u16(zip, 0), u16(zip, 0), u16(zip, 1), u16(zip, 1);
  u32(zip, static_cast<std::uint32_t>(central.size())), u32(zip, centralAt);
  u16(zip, 0);
  return zip;
}

// ---------------------------------------------------------------------------------------------
// Archive entries

// The bytes of the first entry of that path, as the readers look entries up.
std::optional<std::vector<std::uint8_t>> EntryBytes(const std::string& zip,
                                                    const std::string& path) {
  ZipArchive archive(zip);
  const auto index = archive.find(path);
  // An entry that is not found and one that `read` refuses both come back as no value, so a test
  // that expects "<nothing>" does not tell the two apart.
  return index ? archive.read(*index) : std::nullopt;
}

std::string EntryText(const std::string& zip, const std::string& path) {
  ZipArchive archive(zip);
  const auto index = archive.find(path);
  // A missing entry gives the same empty string as an entry without text. The limit passed is the
  // one for XML documents.
  return index ? archive.readText(*index, kMaxXmlDocumentBytes) : std::string();
}

TEST(ZipArchive, PathRuleFirstMatchAndEmptyEntries) {
  TempDir dir;
  const std::string zip = dir.file("a.zip");
  // The first two names differ only in case, so every spelling of that path must reach "first".
  // The empty pair shows that the first match is final: "empty.txt" gives nothing and does not
  // fall through to "later".
  WriteZip(zip, {{"Dir/File.XML", "first"},
                 {"dir/file.xml", "second"},
                 {"empty.txt", ""},
                 {"EMPTY.TXT", "later"},
                 {"OEBPS/../x.txt", "dots"},
                 {"caf\xC3\xA9/\xC3\x9C.txt", "umlaut"}});
  const struct {
    const char* wanted;
    const char* expected;
  } cases[] = {
      {"Dir/File.XML", "first"},       {"DIR\\file.xml", "first"},
      {"dir/file.xml", "first"},       {"empty.txt", "<nothing>"},
      {"x.txt", "<nothing>"},          {"OEBPS/../x.txt", "dots"},
      {"./Dir/File.XML", "<nothing>"}, {"CAF\xC3\x89/\xC3\xBC.TXT", "umlaut"},
  };
  // Case and the direction of slashes do not matter in a lookup, but dots are plain characters:
  // "x.txt" does not reach "OEBPS/../x.txt", and "./Dir/File.XML" does not reach "Dir/File.XML".
  for (const auto& c : cases) EXPECT_EQ(AsText(EntryBytes(zip, c.wanted)), c.expected) << c.wanted;
  ZipArchive archive(zip);
  ASSERT_EQ(archive.entries().size(), 6u);
  EXPECT_EQ(archive.entries()[5].path, "caf\xC3\xA9/\xC3\x9C.txt");
  // `path` keeps the spelling in the archive, while `key` is its lower-case form beyond ASCII too:
  // the bytes C3 9C of the capital letter become C3 BC.
  EXPECT_EQ(archive.entries()[5].key, "caf\xC3\xA9/\xC3\xBC.txt");
  // Valid indices run from 0 to 5, so 6 is the first one past the end.
  EXPECT_FALSE(archive.read(6));
  EXPECT_TRUE(ZipArchive(dir.file("missing.zip")).entries().empty());
}

// Entries are read by index in any order, again and again, from the one opening of the file
// (it is gone from its folder before the first read) or from bytes in memory.
TEST(ZipArchive, ReadsByIndexInAnyOrderFromOneOpening) {
  TempDir dir;
  const std::string zip = dir.file("order.zip");
  Entries entries;
  // Every entry has its own length and letter, so a read of the wrong one shows: "e2", for
  // example, is 102 times 'c'.
  for (int i = 0; i < 5; ++i)
    entries.emplace_back("e" + std::to_string(i), std::string(100 + i, 'a' + i));
  WriteZip(zip, entries);
  // The bytes have to be taken now, since the file is deleted before the second archive is made
  // from them.
  const std::string bytes = test::ReadFile(zip);
  ZipArchive fromFile(zip);
  // On POSIX a deleted file stays readable through a descriptor that is already open. An archive
  // that opened its path again for a later read would fail from here on.
  ASSERT_EQ(std::remove(zip.c_str()), 0);
  ZipArchive fromBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  for (ZipArchive* archive : {&fromFile, &fromBytes}) {
    // Listed as far as needed first, then the rest.
    EXPECT_EQ(archive->find("E3"), 3u);
    EXPECT_EQ(AsText(archive->read(3)), entries[3].second);
    ASSERT_EQ(archive->entries().size(), 5u);
    EXPECT_EQ(archive->entry(5), nullptr);
    // The order jumps back, repeats an index at once and returns to one read earlier, so that no
    // read can rely on where the last one stopped.
    for (const std::size_t i : {3u, 1u, 4u, 0u, 0u, 2u, 4u})
      EXPECT_EQ(AsText(archive->read(i)), entries[i].second) << i;
    // A limit below the entry's size refuses it; the next read is not disturbed.
    EXPECT_FALSE(archive->read(2, 101));
    // The limit is inclusive: the 102 bytes of "e2" pass at 102 and are refused at 101.
    EXPECT_EQ(AsText(archive->read(2, 102)), entries[2].second);
  }
}

TEST(ZipArchive, StoredAndDeflatedEntriesReadWhole) {
  TempDir dir;
  // The odd 17 bytes make the size no multiple of a usual buffer size, so the last piece read is a
  // short one.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  // Puts a letter at the start of each 4096-byte block, so a lost or shifted block changes the
  // text. Offset 4096 gets 'o', as 4096 % 26 is 14, and offset 8192 gets 'c'.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  for (const bool deflate : {false, true}) {
    const std::string zip = dir.file(deflate ? "d.zip" : "s.zip");
    WriteZip(zip, {{"big.bin", big}}, deflate);
    EXPECT_EQ(AsText(EntryBytes(zip, "big.bin")), big);
  }
}

TEST(ZipArchive, TextCutsAtZeroAndKeepsWindows1252Text) {
  TempDir dir;
  const std::string zip = dir.file("t.zip");
  WriteZip(zip, {{"utf8.txt", "caf\xC3\xA9 \xE2\x80\x94 ok"},
                 {"cp1252.txt", "caf\xE9 \x93quoted\x94 \x80 \x81"},
                 {"zero.txt", std::string("before\0after", 12)},
                 {"nothing.txt", ""}});
  EXPECT_EQ(EntryText(zip, "utf8.txt"), "caf\xC3\xA9 \xE2\x80\x94 ok");
  // Text that is not valid UTF-8 is converted from Windows-1252: E9 becomes C3 A9, the quotes 93
  // and 94 their three-byte forms, and 80 the euro sign. 81 has no character in that code page and
  // comes out as U+0081.
  EXPECT_EQ(EntryText(zip, "cp1252.txt"),
            "caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x82\xAC \xC2\x81");
  EXPECT_EQ(EntryText(zip, "zero.txt"), "before");
  EXPECT_EQ(EntryText(zip, "nothing.txt"), "");
  EXPECT_EQ(EntryText(dir.file("missing.zip"), "utf8.txt"), "");
}

TEST(ZipArchive, SizeBoundsHoldEvenWhenTheHeaderLies) {
  TempDir dir;
  // Honest header over the limit: refused without decompressing.
  WriteFile(dir.file("huge.zip"), HandMadeZip("huge.bin", 1000, 300u * 1024 * 1024));
  EXPECT_FALSE(EntryBytes(dir.file("huge.zip"), "huge.bin"));
  // A header claiming 1000 bytes over 64 MiB of zeros: reading stops at the claim.
  WriteFile(dir.file("bomb.zip"), HandMadeZip("bomb.bin", 64u * 1024 * 1024, 1000));
  // The whole entry is refused; the caller does not get its first 1000 bytes. The archive itself
  // stays small, as zeros shrink about a thousandfold.
  EXPECT_FALSE(EntryBytes(dir.file("bomb.zip"), "bomb.bin"));
  // The same hand-made form with a truthful header reads normally.
  WriteFile(dir.file("fine.zip"), HandMadeZip("fine.bin", 5000, 5000));
  EXPECT_EQ(AsText(EntryBytes(dir.file("fine.zip"), "fine.bin")), std::string(5000, '\0'));
}

// ---------------------------------------------------------------------------------------------
// XML

TEST(ParseXml, NamesAsWrittenTextWithoutChildrenAndAttributes) {
  const auto doc = ParseXml(
      "<?xml version='1.0' encoding='ISO-8859-1'?>\n"
      "<opf:package xmlns:opf='x' a='1'>one<dc:Title>T &amp; &#233;</dc:Title>two"
      "<![CDATA[<three>]]></opf:package>");
  ASSERT_TRUE(doc);
  const XmlNode& root = doc->node(doc->root());
  EXPECT_EQ(root.name, "opf:package");
  // An element's text joins its own pieces and CDATA sections around its children. The child's
  // text is left out and stays with the child.
  EXPECT_EQ(root.text, "onetwo<three>");
  EXPECT_EQ(doc->attribute(doc->root(), "a"), "1");
  // Attribute names are matched with their case, and an absent attribute reads as an empty string.
  EXPECT_EQ(doc->attribute(doc->root(), "A"), "");
  EXPECT_EQ(doc->node(root.firstChild).name, "dc:Title");
  // The declared encoding is not honoured: the text is UTF-8 already.
  EXPECT_EQ(doc->node(root.firstChild).text, "T & \xC3\xA9");
}

TEST(ParseXml, RefusesMalformedAndPathologicalDocuments) {
  // Nine million bytes of opening tags, none closed. A parser that recursed once for each level
  // would run out of stack here.
  std::string deep;
  for (int i = 0; i < 3'000'000; ++i) deep += "<a>";
  // Unlike the deep text this one is well formed, so only a limit on its size or element count can
  // refuse it.
  std::string wide = "<r>";
  for (int i = 0; i < 2'500'000; ++i) wide += "<a/>";
  wide += "</r>";
  // Each entity is ten times the one before: `a` is 10 characters, `b` 100, and so on to `h` at
  // 100 million. The root's ten references would therefore expand to a billion characters.
  const std::string laughs =
      "<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
      "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>"
      "<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'><!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'>"
      "<!ENTITY g '&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;'><!ENTITY h '&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;'>"
      "]><r>&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;</r>";
  // Under the element bound, but a tree of about 100 MB: four attributes an element.
  const auto attributes = [](int elements) {
    // An element here takes 24 characters, so 240,000 of them are under 6 MB of text but carry
    // 960,000 attributes. The limit has to weigh the tree that is built, not just the text.
    std::string text = "<r>";
    for (int i = 0; i < elements; ++i) text += "<a b='' c='' d='' e=''/>";
    return text + "</r>";
  };
  for (const std::string& text :
       {std::string(""), std::string("<a><b></a>"), std::string("plain text"),
        std::string("<a/><b/>"), deep, wide, laughs, attributes(240'000)})
    EXPECT_FALSE(ParseXml(text)) << text.substr(0, 40);
  // The same shape with fewer elements is accepted, which shows that the refusal above comes from
  // the amount and not from the form.
  EXPECT_TRUE(ParseXml(attributes(20'000)));
}

TEST(FindElement, StackOrderSearchesLaterSiblingChainsFirst) {
  const auto doc = ParseXml(
      "<package><metadata><dc:title>Meta</dc:title><x><title>Deep</title></x></metadata>"
      "<guide><reference><title>Guide</title></reference></guide></package>");
  ASSERT_TRUE(doc);
  // Element names are matched without regard to case.
  const int metadata = FindElement(*doc, doc->root(), "METADATA");
  ASSERT_NE(metadata, kNoNode);
  // From the metadata element its siblings' children come before its own.
  EXPECT_EQ(FindElementText(*doc, metadata, "title"), "Guide");
  // A search is not confined to the subtree of its starting element, as it also follows later
  // siblings. From the root it passes `metadata`, goes on to `guide` and down into it, and so
  // meets "Guide" first. Only `x`, which has no later sibling, finds its own "Deep".
  EXPECT_EQ(FindElementText(*doc, doc->root(), "title"), "Guide");
  EXPECT_EQ(FindElementText(*doc, FindElement(*doc, doc->root(), "x"), "title"), "Deep");
  EXPECT_EQ(FindElement(*doc, doc->root(), "nothing"), kNoNode);
}

TEST(FindElementText, NameRuleTrimmingAndEmptyElements) {
  const auto doc = ParseXml(
      "<metadata><dc-metadata><DC:Title>\n Title </DC:Title></dc-metadata>"
      "<dc:creator>   </dc:creator><opf:creator> Second </opf:creator>"
      "<subtitle>not a title</subtitle><xdc:rights>r</xdc:rights></metadata>");
  ASSERT_TRUE(doc);
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"title", "\n Title"}, {"creator", "Second"}, {"rights", "r"},
      {"dc:creator", ""},    {"itle", ""},          {"metadata", ""},
  };
  // A name matches whatever the prefix before the colon, but not as a mere ending: "itle" finds
  // nothing. Blank elements are passed over, so "creator" gives "Second". Trimming takes spaces
  // only, so the newline before " Title" stays and shields the space behind it.
  for (const auto& c : cases)
    EXPECT_EQ(FindElementText(*doc, doc->root(), c.name), c.expected) << c.name;
}

// ---------------------------------------------------------------------------------------------
// EPUB

std::string Container(const std::string& packagePath) {
  // The path goes into a single-quoted attribute as it is, so it must not hold a quote, '<' or
  // '&'.
  return "<?xml version='1.0'?><container><rootfiles><rootfile full-path='" + packagePath +
         "' media-type='application/oebps-package+xml'/></rootfiles></container>";
}

std::string Package(const std::string& metadata, const std::string& manifest,
                    const std::string& guide = "") {
  // The arguments are inserted as raw XML, so callers escape their own text. The default namespace
  // leaves `metadata` and `manifest` without a prefix, which the reader depends on, and an empty
  // `guide` leaves that element out.
  return "<?xml version='1.0'?><package xmlns='http://www.idpf.org/2007/opf'>"
         "<metadata xmlns:dc='http://purl.org/dc/elements/1.1/'>" +
         metadata + "</metadata><manifest>" + manifest + "</manifest>" +
         (guide.empty() ? "" : "<guide>" + guide + "</guide>") + "</package>";
}

TEST(ReadEpub, FillsEveryFieldFromThePackage) {
  TempDir dir;
  const std::string epub = dir.file("book.epub");
  WriteZip(epub, {{"mimetype", "application/epub+zip"},
                  {"META-INF/container.xml", Container("OEBPS/content.opf")},
                  {"OEBPS/content.opf",
                   Package("<dc:title>  A Title  </dc:title><dc:creator> </dc:creator>"
                           "<dc:creator>Ann Author</dc:creator><dc:publisher>Pub &amp; Co"
                           "</dc:publisher><dc:description>&lt;p&gt;Para&lt;/p&gt;"
                           "</dc:description><dc:subject>Space Opera</dc:subject>"
                           "<dc:subject>Romance</dc:subject><dc:language>fr-CA</dc:language>"
                           "<dc:identifier>urn:isbn:9780123456789</dc:identifier>"
                           "<dc:rights>All rights</dc:rights><dc:copyright>(c) 2012"
                           "</dc:copyright><dc:date>2012-05-01T00:00:00+00:00</dc:date>"
                           "<meta name='cover' content='Img1'/>",
                           "<item id='img1' href='images/c.jpg' media-type='image/jpeg'/>")},
                  {"OEBPS/images/c.jpg", "JPEGBYTES"}});
  BookMetadata book;
  book.type = "epub";
  ReadEpub(epub, book);
  EXPECT_EQ(book.type, "epub");
  EXPECT_EQ(book.title, "A Title");
  // The first creator is blank, so the next one is used.
  EXPECT_EQ(book.author, "Ann Author");
  EXPECT_EQ(book.publisher, "Pub & Co");
  // The description arrives as escaped HTML. Once unescaped, its paragraph tags each turn into two
  // newlines.
  EXPECT_EQ(book.description, "\n\nPara\n\n");
  // The genre follows the first subject, "Space Opera", translated to a broader name; "Romance"
  // has no effect.
  EXPECT_EQ(book.genre, "Science Fiction");
  EXPECT_EQ(book.language, "French");
  EXPECT_EQ(book.identifier, "");
  // An identifier that starts with "urn:isbn:" goes to `isbn` without that prefix, and
  // `identifier` stays empty.
  EXPECT_EQ(book.isbn, "9780123456789");
  EXPECT_EQ(book.rights, "All rights");
  EXPECT_EQ(book.copyright, "(c) 2012");
  EXPECT_EQ(book.date, "2012-05-01T00:00:00+00:00");
  // "Img1" finds the item "img1" regardless of case, and its reference is resolved against the
  // package's folder OEBPS. The bytes are passed on undecoded, so any text can stand for an image.
  EXPECT_EQ(std::string(book.coverBytes.begin(), book.coverBytes.end()), "JPEGBYTES");
  EXPECT_EQ(book.number, 0);
  EXPECT_EQ(book.count, 0);
}

TEST(ReadEpub, PrefixedMetadataGivesNoTextButStillACover) {
  const BookMetadata book =
      ReadZippedEpub({{"META-INF/container.xml", Container("content.opf")},
                      {"content.opf",
                       "<package><opf:metadata><dc:title>Hidden</dc:title><dc:subject>War"
                       "</dc:subject></opf:metadata><manifest/></package>"},
                      {"pics/p1.png", "PNG"}});
  // The element is called "opf:metadata", and here, unlike in FindElement, a prefix is not
  // overlooked. Nothing under it is read, so the genre is empty too.
  EXPECT_EQ(book.title, "");
  EXPECT_EQ(book.genre, "");
  // The manifest is empty, so the cover comes from the search for image entries in the archive.
  EXPECT_EQ(std::string(book.coverBytes.begin(), book.coverBytes.end()), "PNG");
}

// A reference is resolved from the folder that holds the package. Steps above the archive's root
// are dropped, so "../../../c.jpg" from OEBPS ends as "c.jpg".
TEST(ResolveCoverPath, Table) {
  const struct {
    const char* package;
    const char* reference;
    const char* expected;
  } cases[] = {
      {"OEBPS/content.opf", "images/c.jpg", "OEBPS/images/c.jpg"},
      {"content.opf", "../images/c.jpg", "images/c.jpg"},
      {"OEBPS/content.opf", "../images/cover.jpg", "images/cover.jpg"},
      {"OEBPS/content.opf", "../../../c.jpg", "c.jpg"},
      {"OEBPS/content.opf", "./a/../b.jpg", "OEBPS/b.jpg"},
      {"OEBPS/content.opf", "img//my%20cover%2Ejpg", "OEBPS/img/my cover.jpg"},
      {"OEBPS/content.opf", "100%.jpg", "OEBPS/100%.jpg"},
      {"OEBPS/content.opf", "images\\c.jpg", "OEBPS/images/c.jpg"},
      {"OEBPS\\content.opf", "c.jpg", "c.jpg"},
      {"a/b/c.opf", "@x@y.jpg", "a/b/@x@y.jpg"},
  };
  // Percent escapes are decoded when two hexadecimal digits follow; in "100%.jpg" the sign stays.
  // Backslashes count as separators in the reference but not in the package path, so
  // "OEBPS\content.opf" has no folder.
  for (const auto& c : cases)
    EXPECT_EQ(ResolveCoverPath(c.package, c.reference), c.expected) << c.reference;
}

// The cases cover the sources in turn: the cover meta entry, the cover-image property, a telling
// name in the manifest, the guide, and last the image entries of the archive. The property beats
// an earlier item with a telling name, as "Text/cover.xhtml" loses to "i/pic.jpg".
TEST(FindEpubCover, Table) {
  const std::string container = Container("OEBPS/content.opf");
  const struct {
    const char* what;
    Entries entries;
    const char* expected;
  } cases[] = {
      {"meta cover names an item, ignoring case",
       {{"META-INF/container.xml", container},
        {"OEBPS/content.opf", Package("<meta name='cover' content=' Img1 '/>",
                                      "<item id='front' href='Text/front.xhtml'/>"
                                      "<item id='img1' href='images/c.jpg'/>")}},
       "OEBPS/images/c.jpg"},
      {"EPUB 3 cover-image property",
       {{"META-INF/container.xml", container},
        {"OEBPS/content.opf", Package("<meta property='COVER-IMAGE' content='none'/>",
                                      "<item id='a' href='Text/cover.xhtml'/>"
                                      "<item id='b' href='i/pic.jpg' properties='cover-image'/>")}},
       "OEBPS/i/pic.jpg"},
      {"name hint",
       {{"META-INF/container.xml", container},
        {"OEBPS/content.opf", Package("", "<item id='a' href='Images/Front.png'/>")}},
       "OEBPS/Images/Front.png"},
      {"an earlier page gives the name hint",
       {{"META-INF/container.xml", container},
        {"OEBPS/content.opf",
         Package("",
                 "<item id='p' href='Text/cover.xhtml'/><item id='a' href='Images/Front.png'/>")}},
       "OEBPS/Text/cover.xhtml"},
      {"guide reference",
       {{"META-INF/container.xml", container},
        {"OEBPS/content.opf",
         Package(
             "", "<item id='a' href='a.xhtml'/>",
             "<reference type='toc' href='toc.html'/><reference type='Cover' href='t.html'/>")}},
       "OEBPS/t.html"},
      {"package at the root, cover above it",
       {{"META-INF/container.xml", Container("content.opf")},
        {"content.opf",
         Package("<meta name='cover' content='c'/>", "<item id='c' href='../images/c.jpg'/>")}},
       "images/c.jpg"},
      {"converter style ../ reference from a folder",
       {{"META-INF/container.xml", container},
        {"OEBPS/content.opf",
         Package("<meta name='cover' content='c'/>", "<item id='c' href='../images/cover.jpg'/>")}},
       "images/cover.jpg"},
      {"no container: the .opf entry is found",
       {{"Book.OPF", Package("<meta name='cover' content='c'/>", "<item id='c' href='p/c.png'/>")},
        {"p/c.png", "PNG"}},
       "p/c.png"},
      {"no container, no package: image named front",
       {{"a.png", "A"}, {"x/Front.JPG", "F"}, {"b.jpg", "B"}},
       "x/Front.JPG"},
      {"no container, no package: first image",
       {{"readme.txt", "t"}, {"b.svg", "S"}, {"a.png", "A"}},
       "b.svg"},
      {"prefixed manifest gives no manifest cover",
       {{"META-INF/container.xml", container},
        {"OEBPS/content.opf",
         "<package><metadata/><opf:manifest><opf:item id='c' href='c.jpg' "
         "properties='cover-image'/></opf:manifest></package>"},
        {"OEBPS/z.gif", "G"},
        {"OEBPS/pic.jpeg", "P"}},
       "OEBPS/pic.jpeg"},
      {"first package without a cover, second with one",
       {{"META-INF/container.xml",
         "<container><rootfiles><rootfile full-path='missing.opf'/>"
         "<rootfile full-path='a.opf'/><rootfile full-path='b.opf'/></rootfiles></container>"},
        {"a.opf", Package("", "<item id='x' href='x.jpg'/>")},
        {"sub/b.opf", ""},
        {"b.opf", Package("", "<item id='y' href='img/cover.png'/>")}},
       "img/cover.png"},
      {"nothing at all", {{"readme.txt", "t"}}, ""},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    const std::string epub = dir.file("c" + std::to_string(n++) + ".epub");
    WriteZip(epub, c.entries);
    // A path found through a package is returned even when the archive has no such entry, as in
    // the first case. The search through the entries takes .svg but passes over "z.gif".
    EXPECT_EQ(FindEpubCover(epub), c.expected) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Comics

TEST(ComicInteger, Table) {
  // Spaces and tabs may come first, but not a newline. Then come a sign and a base mark, '$' for
  // hexadecimal or '%' for binary, and digits up to the first that does not fit: "%102" reads as
  // binary 10, which is 2. A number too large stops at INT64_MAX.
  const struct {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"7", 7},     {"12", 12},     {"1.5", 1},  {"#3", 0},
      {"", 0},      {" \t-4x", -4}, {"+9", 9},   {"$1F", 31},
      {"$ff", 255}, {"-$10", -16},  {"%101", 5}, {"%102", 2},
      {"$", 0},     {"abc", 0},     {"\n5", 0},  {"99999999999999999999999", INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(ComicInteger(c.text), c.value) << c.text;
}

// The month is handled as text: one character is padded with a zero, and more than two are cut to
// two. The cut counts characters, not bytes, so the accented month keeps three bytes. Without a
// year there is no date at all.
TEST(ComicDate, Table) {
  const struct {
    const char* year;
    const char* month;
    const char* date;
  } cases[] = {
      {"2019", "3", "2019-03"},   {"2019", "11", "2019-11"},
      {"2019", "", "2019"},       {"", "3", ""},
      {"2019", "123", "2019-12"}, {"1950", "\xC3\xA9t\xC3\xA9", "1950-\xC3\xA9t"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ComicDate(c.year, c.month), c.date) << c.year << "/" << c.month;
}

TEST(ReadComicArchive, ReadsComicInfoFieldsAndFallbacks) {
  const BookMetadata book = ReadZippedComic(
      {{"comicinfo.XML",
        "<?xml version='1.0'?><ComicInfo><Title> Issue </Title><Writer></Writer>"
        "<Penciller>Pat Pencil</Penciller><Inker>Ink</Inker><Publisher>Pub</Publisher>"
        "<Genre>Space, War</Genre><Language>de</Language><UniqueID>urn:isbn:111"
        "</UniqueID><ISBN>222</ISBN><Web>https://x</Web><Copyright>(c)</Copyright>"
        "<Number>1.5</Number><Count>12</Count><Year>2019</Year><Month>3</Month>"
        "<Summary>not read</Summary></ComicInfo>"},
       {"001.jpg", "P1"}});
  EXPECT_EQ(book.title, "Issue");
  // The Writer element is empty, so the Penciller is taken, ahead of the Inker.
  EXPECT_EQ(book.author, "Pat Pencil");
  EXPECT_EQ(book.publisher, "Pub");
  // The genre stays as written, with its comma, unlike the translated subject of an EPUB.
  EXPECT_EQ(book.genre, "Space, War");
  EXPECT_EQ(book.language, "German");
  EXPECT_EQ(book.identifier, "");
  // The number in UniqueID goes to `isbn` and wins over the ISBN element; `identifier` stays
  // empty.
  EXPECT_EQ(book.isbn, "111");
  EXPECT_EQ(book.rights, "https://x");
  EXPECT_EQ(book.copyright, "(c)");
  EXPECT_EQ(book.number, 1);
  EXPECT_EQ(book.count, 12);
  EXPECT_EQ(book.date, "2019-03");
  // A fixed sentence takes the place of the Summary element.
  EXPECT_EQ(book.description, "Comic book file imported automatically.");
  EXPECT_EQ(std::string(book.coverBytes.begin(), book.coverBytes.end()), "P1");
}

TEST(ReadComicArchive, ComicInfoOnlyAtTheRootAndOnlyTheFirst) {
  const std::string info = "<ComicInfo><Title>Read</Title><Writer>W</Writer></ComicInfo>";
  const struct {
    const char* what;
    Entries entries;
    const char* title;
  } cases[] = {
      {"in a folder", {{"Info/ComicInfo.xml", info}, {"1.jpg", "x"}}, ""},
      {"folder copy first, root copy read",
       {{"a/comicinfo.xml", ""}, {"COMICINFO.xml", info}},
       "Read"},
      {"empty first copy hides the second", {{"ComicInfo.xml", ""}, {"ComicInfo.xml", info}}, ""},
      {"not XML", {{"ComicInfo.xml", "<ComicInfo><Title>x</ComicInfo>"}}, ""},
  };
  // The first root entry of that name is final, even when it is empty or not XML. A copy in a
  // folder does not count, so an empty one there does no harm.
  for (const auto& c : cases) {
    const BookMetadata book = ReadZippedComic(c.entries);
    EXPECT_EQ(book.title, c.title) << c.what;
    EXPECT_EQ(book.description, "Comic book file imported automatically.") << c.what;
  }
}

TEST(ReadComicArchive, CoverChoice) {
  const struct {
    const char* what;
    Entries entries;
    const char* cover;
  } cases[] = {
      {"first image in archive order, not by name", {{"002.jpg", "2"}, {"001.jpg", "1"}}, "2"},
      {"front anywhere in the path", {{"Extras/FrontMatter.png", "F"}, {"001.jpg", "1"}}, "F"},
      {"cover name wins even last", {{"001.jpg", "1"}, {"z\\Cover.JPEG", "C"}}, "C"},
      {"webp counts", {{"cover.webp", "W"}, {"p.jpg", "1"}}, "W"},
      {"gif and bmp do not", {{"a.gif", "G"}, {"cover.bmp", "B"}}, ""},
      {"a dot followed by / or space is no extension",
       {{"cover.jpg/readme", "R"}, {"front.jpg x", "X"}, {"page.png", "P"}},
       "P"},
      {"empty first image gives no cover", {{"cover.jpg", ""}, {"p.jpg", "P"}}, ""},
  };
  // The cover is chosen by name alone and then read once. An empty "cover.jpg" therefore leaves
  // the record without a cover, although "p.jpg" could have given one.
  for (const auto& c : cases) {
    const BookMetadata book = ReadZippedComic(c.entries);
    EXPECT_EQ(std::string(book.coverBytes.begin(), book.coverBytes.end()), c.cover) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile input: no crash, no hang, an empty record.

TEST(Readers, HostileInputGivesAnEmptyRecord) {
  TempDir dir;
  std::string random(200000, '\0');
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 gen(7);
  for (char& c : random) c = static_cast<char>(gen());
  std::string deep = "<package><metadata>";
  while (deep.size() < 10u * 1024 * 1024) deep += "<dc:title>";
  std::string wide = "<package><metadata>";
  while (wide.size() < 10u * 1024 * 1024) wide += "<dc:title/>";
  wide += "</metadata></package>";

  WriteFile(dir.file("zero.epub"), "");
  WriteFile(dir.file("random.epub"), random);
  // The leading bytes are those of a local file header, so this passes for the start of a ZIP
  // entry before the noise begins.
  WriteFile(dir.file("pk.epub"), "PK\x03\x04" + random);
  WriteZip(dir.file("deep.epub"),
           {{"META-INF/container.xml", Container("content.opf")}, {"content.opf", deep}});
  WriteZip(dir.file("wide.epub"),
           {{"META-INF/container.xml", Container("content.opf")}, {"content.opf", wide}});
  WriteZip(dir.file("deepcontainer.epub"), {{"META-INF/container.xml", deep}});
  // The oversized entry bears the container's name, so the EPUB reader is sure to ask for it. The
  // next file does the same with a name that both readers look for as a cover.
  WriteFile(dir.file("bomb.epub"), HandMadeZip("META-INF/container.xml", 64u * 1024 * 1024, 1000));
  WriteFile(dir.file("bigcover.epub"), HandMadeZip("cover.jpg", 1000, 300u * 1024 * 1024));
  // Both readers would find a title and a cover here if the entries could be read without the
  // password, so the empty records below show that they were not.
  WriteZip(dir.file("encrypted.epub"),
           {{"META-INF/container.xml", Container("content.opf")},
            {"content.opf", Package("<dc:title>T</dc:title>", "")},
            {"ComicInfo.xml", "<ComicInfo><Title>T</Title></ComicInfo>"},
            {"cover.jpg", "JPEG"}},
           true, "secret");
  {
    // A real archive cut in half.
    WriteZip(dir.file("whole.epub"),
             {{"META-INF/container.xml", Container("content.opf")},
              {"content.opf", Package("<dc:title>T</dc:title>", "")},
              {"cover.jpg", random}},
             false);
    const std::string whole = test::ReadFile(dir.file("whole.epub"));
    // The cover is 200,000 bytes, stored uncompressed as the last entry and far larger than the
    // rest, so the cut falls inside it. The central directory at the end of the file is lost as
    // well.
    WriteFile(dir.file("truncated.epub"), whole.substr(0, whole.size() / 2));
  }
  // "missing.epub" was not written above, so it stands for a path without a file.
  for (const char* name :
       {"zero.epub", "random.epub", "pk.epub", "deep.epub", "wide.epub", "deepcontainer.epub",
        "bomb.epub", "bigcover.epub", "encrypted.epub", "missing.epub"}) {
    BookMetadata epub;
    ReadEpub(dir.file(name), epub);
    EXPECT_EQ(epub.title, "") << name;
    EXPECT_EQ(epub.author, "") << name;
    EXPECT_TRUE(epub.coverBytes.empty()) << name;
    BookMetadata comic;
    ReadComicArchive(dir.file(name), comic);
    EXPECT_EQ(comic.title, "") << name;
    EXPECT_TRUE(comic.coverBytes.empty()) << name;
    // The comic reader sets its fixed description even when the archive cannot be opened, so that
    // field is the exception to the empty record.
    EXPECT_EQ(comic.description, "Comic book file imported automatically.") << name;
  }
  // The whole entries before the cut may still be read; the cut cover is not.
  BookMetadata truncated;
  ReadEpub(dir.file("truncated.epub"), truncated);
  EXPECT_TRUE(truncated.coverBytes.empty());
}

}  // namespace
}  // namespace quillery
