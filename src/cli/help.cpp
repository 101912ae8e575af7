/*
 * Supplies the text the program prints about itself: the usage lines, the full help and the
 * version. The help is the usage followed by a fixed body, so any new usage form appears both in
 * --help and above every rejected command line. run.cpp prints usageText when no arguments are
 * given and ahead of each parser error, and installs helpText as the parser's only help formatter,
 * so the parser's own generated option list is never shown. versionText and versionNumber read the
 * same build macro, so the plain and --json version answers always agree.
 */
#include "cli/help.h"

#include "cli/version.h"

namespace boardflash {

// Each usage form starts with "boardflash" at column 7 and its continuation lines are indented to
// line up under the options, so a new form must follow that indent. The text ends in a newline, so
// a following error line or help body starts on a fresh line.
const char* const usageText =
    "Usage: boardflash --port PORT --baud BAUD --board NAME --url IMAGE [-v|--trace]\n"
    "                  [--json] [--history DEST [--station NAME] [--operator NAME]\n"
    "                  [--label TEXT]]\n"
    "       boardflash --port PORT [--port PORT ...] --baud BAUD --board NAME --url IMAGE\n"
    "                  [--retry N] [--report FILE] [--check] [--jobs N] [-v] [--json]\n"
    "                  [--history DEST [--station NAME] [--operator NAME]]\n"
    "       boardflash --plan FILE [--baud BAUD] [--retry N] [--report FILE] [--check]\n"
    "                  [--jobs N] [--serve [ADDR:]PORT] [-v] [--json]\n"
    "                  [--history DEST [--station NAME] [--operator NAME]]\n"
    "       boardflash --watch --baud BAUD --board NAME --url IMAGE\n"
    "                  (--slots PATTERN ... | --port PORT ...) [--settle SECONDS]\n"
    "                  [--max-boards N] [--retry N] [--before COMMAND] [--skip-flashed]\n"
    "                  [-v] [--json] [--history DEST [--station NAME] [--operator NAME]]\n"
    "       boardflash --history DEST --init-history\n"
    "       boardflash --history DEST --yield [--since TIME] [--until TIME]\n"
    "                  [--by hour|day|station|operator|image|code] [--json]\n"
    "                  [--report FILE]\n"
    "       boardflash --list-ports [--json] | --version [--json] | -h | --help\n";

namespace {

// Kept within 80 columns.
const char* const helpBody = R"(
Writes a firmware image into a board over a serial port. An upload needs all
four options --port, --baud, --board and --url: the board's loader must echo
NAME, then it takes IMAGE in 4096-byte frames. A report with a progress bar
and a verdict goes to standard output.

Options:
  --port PORT     the port the board is on (see Ports)
  --baud BAUD     speed in baud, a positive decimal integer (9600, 115200, ...)
  --board NAME    board name; the board must echo exactly this name
  --url IMAGE     path of the image file, or its https:// or http:// address
                  (fetched once, proven, then sent byte for byte)
  --sha256 HEX    the image must have this SHA-256, else nothing is flashed;
                  needed for a plain http:// address
  --manifest SRC  a JSON file or https:// address naming each board's image
                  and its SHA-256; --url may then be left out
  --offline       use no network: a fetched image comes from the cache only
  --cacert FILE   trust the CA certificates of this PEM file for https://
  --header-file FILE  request headers for the image's server (credentials),
                  one "Name: value" per line; never give them on the command line
  -v, --verbose   on failure, say why on standard error, with hints to fix it
  --trace         like -v, and show every frame and every read on standard error
  --json          standard output carries JSON events, one object per line,
                  in place of the report (also with --list-ports, --version)
  --plan FILE     flash the boards a CSV file names, all at once: a header
                  line port,board,image[,baud][,label][,sha256], then one
                  board per line
  --retry N       upload the boards that failed again, only they, up to N
                  more times each, after all first attempts (many boards)
  --report FILE   write the summary as CSV when the run ends (many boards)
  --check         flash nothing: check every board (image, port name, speed,
                  the port present and free), print what would run; exit
                  status 0 only if every board could start (many boards)
  --jobs N        flash at most N boards at once, the others waiting their
                  turn (many boards; default: all at once)
  --history DEST  record every upload attempt as a row in a SQLite file DEST,
                  or in PostgreSQL for a postgresql:// URL or a key/value
                  string (host=... dbname=...); keep its password out of it
                  (PGPASSFILE, PGPASSWORD, a service file)
  --init-history  with --history only: make the record's schema, or bring it
                  up to date, and exit (as the record's owner)
  --yield         with --history: print the record's figures (attempts,
                  boards, first-pass yield, retries, units per hour, median
                  seconds, failing codes ranked) and exit; with --json as one
                  object, with --report FILE also as CSV
  --since TIME    with --yield: from TIME on (ISO 8601, UTC unless a zone
                  is given: 2026-12-16, 2026-12-16T15:30; or 8h, 7d back)
  --until TIME    with --yield: before TIME
  --by GROUP      with --yield: per hour, day, station, operator, image or
                  code (hours and days in UTC)
  --station NAME  the record's station (default: the host name)
  --operator NAME the record's operator
  --label TEXT    the record's label: the board's serial number as scanned
  --serve [ADDR:]PORT
                  show the run on a live page in a browser at
                  http://127.0.0.1:PORT/ (many boards); another address only
                  when given (0.0.0.0:PORT: every network); port 0: any free
                  one; the address goes to standard error
  --watch         a station: flash each board as it arrives in a slot, until
                  Ctrl-C, SIGTERM or --max-boards; then a summary
  --slots PATTERN hot-plug slots: the USB places (udev's ID_PATH) that fit
                  this shell-style pattern (--watch; given again, more slots)
  --settle SECONDS wait after a board arrives before its upload (--watch;
                  default 0.5)
  --max-boards N  stop once N boards passed (--watch)
  --before COMMAND run COMMAND through the shell before each upload, with
                  BOARDFLASH_SLOT and BOARDFLASH_PORT in its environment;
                  failing, the board fails with code before_failed (--watch)
  --before-timeout SECONDS  end --before after this long (default 30)
  --skip-flashed  skip a board whose adapter's USB serial number already
                  passed with this image, in this run or the --history record
                  (--watch with --slots)
  --list-ports    list the serial ports present and exit with status 0
  --version       print the version and exit with status 0
  -h, --help      print this help and exit with status 1

-v and --trace add lines on standard error only (after a success, one summary
line); the report on standard output and the exit status stay the same.
With --json the exit status stays the same too; the help and the parser's
errors then go to standard error.

An image at a web address is fetched once per run, however many boards take
it, and proven (--sha256, a plan's sha256 column or the manifest) before any
port opens; a fetch that lasts shows its progress on standard error. Fetched
images are kept in the user's cache folder by SHA-256, and a known digest
found there needs no network.

Many boards: --port given more than once, a usb:VID:PID:* pattern (every port
it matches) or --plan flash every board at once, each on its own port. Each
board's progress comes as lines that begin with its port (on a terminal, one
line per board redrawn in place), then a table with every board's result. The
same port twice, a missing image, a malformed port name and a report folder
that does not exist are refused before any port opens. --trace is for one
board.
With --json every board's events carry its port, and a summary object ends.

Station (--watch): a slot is a place, a board a thing that comes into it.
With --slots, a board arrives when a port appears in a slot that fits and
leaves when it goes; with --port (any form), the port stays and a board
arrives when its loader answers a probe (every 0.5 s) and leaves when none
does. Each board is flashed once; the slot shows "passed" or "failed" until
the board leaves. Exit status 0 only if no board's last attempt failed.

Ports:
  /dev/ttyUSB0, /dev/ttyACM0    a Linux serial device,
  /dev/serial/by-id/...         or a link to one
  COM5, COM12                   a Windows serial port
  usb:VID:PID[:SERIAL]          the one local port whose USB adapter has this
                                identity, as --list-ports shows it
                                (usb:0403:6001:A50285BI); none or several fail
  usb:VID:PID:*                 every local port whose adapter has VID:PID:
                                one board on each, at once
  path:SLOT                     the local port in this place (a USB socket),
                                whatever adapter is there; --list-ports --json
                                gives each USB port's slot
  rfc2217://HOST:PORT           a serial port shared over the network by an
                                RFC 2217 server, which sets it to BAUD, 8N1
  socket://HOST:PORT            a raw TCP connection to a shared serial port;
                                the server's own settings apply
  HOST is a name, an IPv4 address or an IPv6 address in brackets ([::1]).
  Options may follow: ?ign_set_control&timeout=SECONDS&logging=LEVEL.

Example:
  boardflash --port /dev/ttyUSB0 --baud 115200 --board Board1 --url firmware.bin
  boardflash --plan station.csv --baud 115200 --retry 1 --report run.csv
  boardflash --watch --slots 'pci-0000:00:14.0-usb-0:1.*' --baud 115200 \
             --board Board1 --url firmware.bin

Exit status:
  0  the board accepted the whole image (every board, with many; with --watch,
     no board's last attempt failed); --version; --list-ports
  1  anything else: a failed upload, a rejected command line, --help
)";

}  // namespace

// The whole help is the usage lines followed by the body. The body's raw string opens with a
// newline, and the usage already ends with one, so exactly one blank line separates the last usage
// line from "Writes a firmware image...".
std::string helpText() {
    // The std::string conversion is needed because adding two const char* pointers would not
    // concatenate them.
    return std::string(usageText) + helpBody;
}

// The plain --version answer, printed with a trailing newline by run.cpp.
std::string versionText() {
    // Adjacent string literals are joined at compile time, so BOARDFLASH_VERSION must expand to a
    // string literal. For a version 1.2.3 the result is "boardflash 1.2.3".
    return "boardflash " BOARDFLASH_VERSION;
}

// The bare version, used as the "version" field of the --json version object and as the program
// version stored with each history row.
std::string versionNumber() {
    return BOARDFLASH_VERSION;
}

}  // namespace boardflash
