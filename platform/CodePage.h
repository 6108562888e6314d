// CodePage: conversion between 8-bit text in a Windows code page and UTF-16, done with iconv
// (well-formed UTF-8 directly).
//
// Code pages are the Windows numbers that travel in stored data and on the wire (936 = GBK, 1252 =
// Western European, 65001 = UTF-8, 1200 = UTF-16LE, ...). Like the Windows conversions, bytes that
// are not valid in the code page decode to U+FFFD, and characters the code page lacks encode to
// '?'; only an unknown code page is a failure (std::nullopt).
//
// Any thread; each thread keeps the iconv converters it opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrolin {

// The code page that stands for "the system's ANSI code page": 936 unless the environment variable
// FERROLIN_ANSI_CODEPAGE holds another positive number below 65536.
std::uint16_t SystemAnsiCodePage();

// The iconv name of a code page, when iconv knows it ("CP936" for 936, "UTF-8" for 65001, ...).
// 0 means the system's ANSI code page.
std::optional<std::string> CodePageCharsetName(unsigned codePage);

// 8-bit text in `codePage` (0 = the system's ANSI code page) to UTF-16.
std::optional<std::u16string> MultiByteToWide(unsigned codePage, std::string_view bytes);

// UTF-16 text to 8-bit text in `codePage` (0 = the system's ANSI code page).
std::optional<std::string> WideToMultiByte(unsigned codePage, std::u16string_view text);

// Shorthands for the UTF-8 code page, which never fail.
std::u16string Utf8ToWide(std::string_view bytes);
std::string WideToUtf8(std::u16string_view text);

// Appends the UTF-8 form of `point`, a code point up to U+10FFFF that is not a surrogate.
void AppendUtf8(std::string& out, char32_t point);

// Reads the well-formed UTF-8 code point that `bytes` starts with: its length in bytes, with
// `point` set; 0 when there is none (not the shortest form, a surrogate, past U+10FFFF, cut off or
// not UTF-8 at all).
std::size_t ReadUtf8(std::string_view bytes, char32_t& point);

// Appends `point` in UTF-16: a surrogate pair above U+FFFF.
void AppendUtf16(std::u16string& out, char32_t point);

}  // namespace ferrolin
