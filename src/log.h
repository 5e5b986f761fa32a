// Event lines for a host that asked for them (the "verbose" option of
// nuvelka_connect): one line per HTTP request, login and logout on stderr.
// Off by default; the library writes nothing there otherwise.
#pragma once

void log_set_enabled(bool on);
bool log_enabled();
// The local time to the millisecond ("2027-01-03 17:16:34.123 "), then
// "nuvelka: " + the formatted text + a line feed, in one write(2), so lines
// from several threads never interleave. Control characters (from the wire:
// an initiator's name) are shown as '?'. The text is cut at 400 characters.
void log_event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
