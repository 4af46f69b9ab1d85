#!/bin/sh
# The MES of the power-cut VM: the sender runs this for each event, its
# document on standard input and its id in IDPLATE_EVENT_ID. It tells the
# host the id and the board's serial number on the third serial port, one
# line per event, and exits 0 (delivered) only once its line is written.
document=
read -r document || true
case $document in
*'"serial":"'*)
    serial=${document#*\"serial\":\"}
    serial=${serial%%\"*}
    ;;
*) serial=- ;;
esac
# busybox's echo puts its line out in one write(2), which the tty keeps
# whole: a line is never mixed with another's.
echo "DELIVERED $IDPLATE_EVENT_ID $serial" > /dev/ttyS2
