/*
 * Checks the conversion between UTF-8 and the single-byte Windows-1251 code page in both
 * directions. Every byte but 0x98 survives the round trip. Characters the page lacks, and
 * malformed UTF-8, become one '?' each. UpperCp1251 and EqualsIgnoreCaseCp1251 change only
 * lower-case Latin and Cyrillic letters and leave every other byte alone.
 */
#include "common/Cp1251.h"

#include <gtest/gtest.h>

#include <set>

namespace nxr {
namespace {

TEST(Cp1251, RoundTripOfRussianText) {
  const std::string utf8 = "Только локальные клиенты";
  const std::string wire = Utf8ToCp1251(utf8);
  // The text is 6+1+9+1+7 = 24 characters. Each becomes one byte on the wire, where each Cyrillic
  // letter took two bytes in UTF-8.
  ASSERT_EQ(wire.size(), 24u);
  EXPECT_EQ(wire.substr(0, 6), "\xD2\xEE\xEB\xFC\xEA\xEE");
  EXPECT_EQ(wire[6], ' ');
  EXPECT_EQ(Cp1251ToUtf8(wire), utf8);
}

TEST(Cp1251, EveryDefinedByteSurvivesTheRoundTrip) {
  for (int b = 0; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    // 0x98 has no character in the code page and decodes to U+FFFD. Encoding that back gives '?',
    // so this byte is checked only one way.
    if (b == 0x98) {
      EXPECT_EQ(Cp1251ToUtf8(one), "\xEF\xBF\xBD");
      continue;
    }
    EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(one)), one) << "byte " << b;
  }
}

TEST(Cp1251, UnmappableAndMalformedInputBecomesQuestionMarks) {
  struct Case {
    std::string utf8, wire;
  } cases[] = {
      {"€№", "\x88\xB9"},
      {"中", "?"},
      {"a\xFF" "b", "a?b"},
      {"\xD0", "?"},
      {"\xD0x", "?x"},
      {"a\xC0\xAF" "b", "a?b"},          // over-long '/'
      {"\xE0\x80\xAF", "?"},           // over-long '/' in three bytes
      {"\xED\xA0\x80", "?"},           // a surrogate
  };
  // A lead byte cut short ("\xD0x") yields one '?' and the following byte is kept. Over-long forms
  // and surrogates are rejected as a whole sequence.
  for (const Case& c : cases) EXPECT_EQ(Utf8ToCp1251(c.utf8), c.wire) << c.utf8;
}

TEST(Cp1251, UpperCasesLatinAndCyrillicLetters) {
  struct Case {
    const char* lower;
    const char* upper;
  } cases[] = {
      {"a", "A"}, {"z", "Z"}, {"а", "А"}, {"я", "Я"}, {"ё", "Ё"}, {"і", "І"}, {"ї", "Ї"},
      {"є", "Є"}, {"ў", "Ў"}, {"ґ", "Ґ"}, {"ђ", "Ђ"}, {"ѓ", "Ѓ"}, {"љ", "Љ"}, {"њ", "Њ"},
      {"ќ", "Ќ"}, {"ћ", "Ћ"}, {"џ", "Џ"}, {"ј", "Ј"}, {"ѕ", "Ѕ"},
      {"Проект №5, ёлка!", "ПРОЕКТ №5, ЁЛКА!"},
  };
  // Collects every byte that upper-casing may change. These are the single-byte lower-case cases
  // above, ASCII a-z, and the whole block 0xE0-0xFF.
  std::set<unsigned char> lowerBytes;
  for (const Case& c : cases) {
    const std::string lower = Utf8ToCp1251(c.lower);
    EXPECT_EQ(UpperCp1251(lower), Utf8ToCp1251(c.upper)) << c.lower;
    EXPECT_TRUE(EqualsIgnoreCaseCp1251(lower, Utf8ToCp1251(c.upper))) << c.lower;
    if (lower.size() == 1) lowerBytes.insert(static_cast<unsigned char>(lower[0]));
  }
  for (unsigned char b = 'a'; b <= 'z'; ++b) lowerBytes.insert(b);
  for (int b = 0xE0; b <= 0xFF; ++b) lowerBytes.insert(static_cast<unsigned char>(b));

  // Everything that is not a lower-case letter stays as it is.
  for (int b = 0; b < 256; ++b) {
    if (lowerBytes.count(static_cast<unsigned char>(b))) continue;
    // Digits, punctuation, control bytes and the upper-case letters themselves must map to
    // themselves.
    EXPECT_EQ(static_cast<unsigned char>(UpperCp1251(static_cast<char>(b))), b) << "byte " << b;
  }
  // A differing last letter and a shorter string both compare unequal, so a matching prefix is not
  // enough.
  EXPECT_FALSE(EqualsIgnoreCaseCp1251("abc", "abd"));
  EXPECT_FALSE(EqualsIgnoreCaseCp1251("abc", "ab"));
}

}  // namespace
}  // namespace nxr
