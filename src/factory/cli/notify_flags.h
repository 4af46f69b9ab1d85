// The flags of the commands that deliver a board's events to the MES
// (program, station, rework, void): -notify DEST and what a destination
// takes with it, their usage's lines, and the deliverer they open at the
// start of a run, before anything is written anywhere.
#pragma once

#include "cli/command.h"
#include "delivery/delivery.h"
#include "error.h"
#include "flags.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr FlagHelp kNotifyFlag = {
    "-notify DEST",
    "Deliver the board's events to the MES: https://URL or http://URL (a\n"
    "signed POST of each event's document), or exec:PATH (a program run with\n"
    "the document on its standard input)"};
inline constexpr FlagHelp kNotifyArgFlag = {"-notify-arg ARG",
                                            "An argument of the exec: program; repeated, in order"};
inline constexpr FlagHelp kNotifyCaFlag = {
    "-notify-ca FILE", "The CA that signed the receiver's certificate (https://)"};
inline constexpr FlagHelp kNotifyTokenFlag = {"-notify-token-file FILE",
                                              "Send its first line as a bearer token (http(s)://)"};
inline constexpr FlagHelp kNotifySecretFlag = {
    "-notify-secret-file FILE",
    "Sign every request with its first line, whsec_ and a key in base64\n"
    "(http(s)://)"};

struct NotifyFlags {
    std::string destination, caFile, tokenFile, secretFile;
    std::vector<std::string> args;

    std::vector<FlagSpec> specs();

    // The delivery the flags ask for: nothing without -notify; refused
    // when one of the others comes without it.
    Result<std::optional<DeliveryOptions>> options() const;

    // The deliverer of options(), opened (its files read, its program
    // checked): nothing without -notify. Refused with openDeliverer's
    // message for a destination or file that cannot work.
    Result<std::unique_ptr<Deliverer>> open() const;
};
