// The FTP gateway: ftp URLs served over an FTP control connection.
//
// Stand-in: every ftp request is answered with the "badprotocol" page.
#pragma once

struct CONNECTION_T;

// 1 when the exchange is finished, -1 when nothing could be had.
int protocol_ftp(CONNECTION_T *connection);
