// What the forwarding tests (forward, carp, icp) share: a fixture holding
// the forward section built from conf/section.xml and one connection
// record from 10.1.2.3.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "conn.h"
#include "connection.h"
#include "forward.h"
#include "general.h"
#include "globals.h"
#include "header.h"
#include "mem.h"
#include "section.h"
#include "test_sections.h"

// The section and the connection are made by forward_setup and freed by
// forward_teardown, once per test; the process-wide sectionxml stays
// loaded until the test drops it.
class ForwardTest : public ::testing::Test {
protected:
    ForwardSection *section = nullptr;
    CONNECTION_T *connection = nullptr;

    // Loads the definitions, makes an enabled forward section and the
    // connection; proxy_host is this proxy's own name ("" for none). A
    // fatal failure when the definitions do not load (callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE).
    void forward_setup(const char *proxy_host)
    {
        ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        config_startup = false;
        section = new ForwardSection();
        *section->enabled = 1;
        snprintf(proxyhost, sizeof(proxyhost), "%s", proxy_host);
        connection = connection_new();
        connection->ip = xstrdup("10.1.2.3");
    }

    void forward_teardown()
    {
        http_header_free(connection->request);
        connection->request = nullptr;
        connection_free(connection);
        connection = nullptr;
        delete section;
        section = nullptr;
        proxyhost[0] = '\0';
    }
};
