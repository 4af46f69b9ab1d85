// The functions of libmicrohttpd the page's server calls, by the names
// microhttpd.h gives them, one a line: the table of http_server.cpp, and
// what the package's test links to find the version they need.
#pragma once

#define IDPLATE_MICROHTTPD_FUNCTIONS(F)                                                            \
    F(MHD_start_daemon)                                                                            \
    F(MHD_stop_daemon)                                                                             \
    F(MHD_lookup_connection_value)                                                                 \
    F(MHD_get_connection_values)                                                                   \
    F(MHD_get_connection_info)                                                                     \
    F(MHD_create_response_from_buffer)                                                             \
    F(MHD_create_response_from_callback)                                                           \
    F(MHD_add_response_header)                                                                     \
    F(MHD_queue_response)                                                                          \
    F(MHD_destroy_response)                                                                        \
    F(MHD_suspend_connection)                                                                      \
    F(MHD_resume_connection)
