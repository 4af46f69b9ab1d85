// What the commands that program a board share: their flags (the template,
// the station's name, the date, the chip's size, the label, -overwrite) and
// their usage's lines, the station they make of them, and how the one
// board of program and rework ends the run.
#pragma once

#include "board/board.h"
#include "cli/command.h"
#include "cli/command_line.h"
#include "flags.h"

#include <memory>
#include <string>
#include <vector>

// The usage's lines of the flags program and station share, and of -label
// and -overwrite.
inline constexpr FlagHelp kTemplateFlag = {
    "-template FILE", "The board's description; serial, date and MACs are filled in"};
inline constexpr FlagHelp kStationFlag = {
    "-station NAME", "The station's name in the ledger (default: the host name)"};
inline constexpr FlagHelp kDateFlag = {"-date DD.MM.YYYY",
                                       "The board's date (default: the day it is allocated on)"};
inline constexpr FlagHelp kChipSizeFlag = {
    "-chip-size N", "Size of the EEPROM in bytes: refuse an image that does not fit"};
inline constexpr FlagHelp kLabelFileFlag = {"-label FILE",
                                            "Write the board's label (.png, .svg or .zpl)"};
inline constexpr FlagHelp kOverwriteFlag = {
    "-overwrite",
    "Give a new identity to a chip holding a board this ledger does not know\n"
    "(another ledger's, a sample) or a void one; replace an image file that\n"
    "holds something else"};

inline constexpr FlagHelp kLabelPrinterFlag = {
    "-label-printer SPEC",
    "Print each programmed board's label (ZPL) there: tcp://HOST[:PORT],\n"
    "a printer's raw port (9100 by default), or lp:QUEUE, a CUPS queue"};

inline constexpr FlagHelp kWorkOrderFlag = {
    "-work-order TEXT", "The work order kept with every board (at most 64 bytes of text)"};

// The flags of program and station, which program boards the same way.
struct ProgramFlags {
    std::string templatePath, station, date, chipSize, label, labelPrinter, workOrder;
    bool overwrite = false;

    std::vector<FlagSpec> specs();

    // The station the flags ask for, its template among the files no image
    // may overwrite; refused (line's usage, status 2) when a flag is wrong.
    StationSetup setup(const CommandLine& line) const;
};

// The station of a command: its name in the ledger (the host name by
// default), its date, chip size, label and switches from the flags, the
// ledger's files, which no image may overwrite.
StationSetup stationSetup(const CommandLine& line, const std::string& station,
                          const std::string& date, const std::string& chipSize,
                          const std::string& label, bool overwrite);

// The fields of -field NAME=VALUE, each as given; refused (line's usage,
// status 2) when one is not NAME=VALUE or breaks checkBoardFields.
std::vector<BoardField> fieldFlags(const CommandLine& line, const std::vector<std::string>& given);

// The station's name: flag, or the host name made plain text; refused
// (status 2) when it is not one a ledger keeps.
std::string stationName(const std::string& flag);

// The printer -label-printer names, with options; none when the value is
// empty. A value that names no printer is refused (status 2), as
// openLabelPrinter refuses it.
std::unique_ptr<BoardPrinter> labelPrinterFlag(const std::string& spec,
                                               const PrinterOptions& options);

// Refuses a -label whose name asks for no form of label.
void checkLabelFlag(const CommandLine& line, const std::string& path);

// The template's text; a file that cannot be read ends the run, status 1.
std::string readTemplate(const std::string& path);

// The one board of program or rework: its report on standard output, a
// line on standard error when its label was not printed (which leaves the
// status as it is), and the status (0 programmed, 1 failed or its label
// file not written, 2 refused). reportBoard is the first part, boardStatus
// the second, for a run that does more between them.
int finishBoard(const BoardOutcome& outcome);
void reportBoard(const BoardOutcome& outcome);
int boardStatus(const BoardOutcome& outcome);
