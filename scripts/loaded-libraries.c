/*
 * A program that links the libraries idplate-factory loads at run time
 * (dlopen), and takes the address of every function the station takes from
 * them, by the lists its own tables are made from (the label's, the
 * PostgreSQL ledger's, the page's and the delivery's *_functions.h). Linked, it shows
 * dpkg-shlibdeps which package of each library, and which version, those
 * functions need: the station's package names them by hand, as it links
 * none of them. Built and read by scripts/package-test.sh, which checks the
 * package's Depends against it; never run.
 */
#include <cairo-svg.h>
#include <cairo.h>
#include <curl/curl.h>
#include <fontconfig/fontconfig.h>
#include <libpq-fe.h>
#include <microhttpd.h>
#include <qrencode.h>

#include "label/label_functions.h"
#include "ledger/postgres/libpq_functions.h"
#include "delivery/curl_functions.h"
#include "page/microhttpd_functions.h"

#define IDPLATE_ADDRESS(name) (void (*)(void)) & name,

void (*const kLoaded[])(void) = {
    IDPLATE_LIBPQ_FUNCTIONS(IDPLATE_ADDRESS) IDPLATE_CAIRO_FUNCTIONS(IDPLATE_ADDRESS)
        IDPLATE_FONTCONFIG_FUNCTIONS(IDPLATE_ADDRESS) IDPLATE_QRENCODE_FUNCTIONS(IDPLATE_ADDRESS)
            IDPLATE_MICROHTTPD_FUNCTIONS(IDPLATE_ADDRESS) IDPLATE_CURL_FUNCTIONS(IDPLATE_ADDRESS)};

int main(void)
{
    return kLoaded[0] == 0;
}
