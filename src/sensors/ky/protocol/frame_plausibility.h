// What a Ky sensor can plausibly send while it streams binary sample frames.
//
// Sample data is arbitrary bytes: once line noise has cost the reader a frame
// boundary, a "\n" among the samples can look like the end of a line and a
// sample byte like a class character. While binary frames flow, a sensor sends
// little besides them: '&' events, its sampler-stopped line, replies to
// commands and, from firmware that mixes them, text sample lines, all short
// ASCII text. These checks tell such frames from noise and from sample data.
//
// Pure functions over bytes, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavo::sensors::ky::wire {

// The one binary frame format that sensors send.
inline constexpr std::uint8_t kBinFrameVersion = 1;

enum class Plausible : std::uint8_t { Yes, No, NotYet };

// Whether the bytes of a text line, from its first byte on, can be one that a
// sensor sends while binary frames flow: an empty line, or printable ASCII
// (tab and carriage return allowed) that starts with a class character or 'S',
// with a known event name after '&' and "#Sampler stopped" after '#', of any
// length. `whole`: `line` ends with its "\n"; if not, NotYet means that more
// bytes may still make it a plausible line.
Plausible plausible_line_in_binary_flow(std::span<const std::uint8_t> line, bool whole);

// Whether the bytes of a text line, from its first byte on, can be a line of
// known text that a sensor sends, of any length: printable ASCII (tab and
// carriage return allowed) that starts with a class character or 'S', with a
// known event name after '&' and "#Sampler stopped" after '#'; an empty line
// is not one. `whole`: `line` ends with its "\n"; if not, NotYet means that
// more bytes may still make it one.
Plausible plausible_text_line(std::span<const std::uint8_t> line, bool whole);

// Whether the start of a text line (`whole`: the whole line, with its "\n")
// can be a line that the sensor sends among its samples: known text as for
// plausible_text_line, where a '+' line also has its channel character and ','
// and an 'S' line is "Serial overrun error". A run of such lines tells the
// sensor's own stream from sample bytes and noise.
Plausible plausible_sensor_line(std::span<const std::uint8_t> line, bool whole);

// Whether every byte is printable ASCII, tab or carriage return.
bool printable_text(std::span<const std::uint8_t> bytes);

// Whether the 6 bytes of `header` start a binary frame of format version 1 of
// at most `max_length` bytes.
bool plausible_bin_header(std::span<const std::uint8_t> header, std::size_t max_length);

// Whether a frame may start with `byte` while binary frames flow.
bool plausible_frame_start(std::uint8_t byte);

}  // namespace tavo::sensors::ky::wire
