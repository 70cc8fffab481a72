// The redirect rules. None apply here: redirect_do answers 0 and leaves
// the URL and the Location value as they are.
//
// RedirectSection is made once by system construction as the 17th built-in
// section and stored in redirect_section; never freed.
#pragma once

#include "section.h"

struct CONNECTION_T;

class RedirectSection : public Section {
public:
    RedirectSection();
    void update() override;

    // direction 0: the request URL; 1: the response's Location. 1 when a
    // redirect was sent to the client itself.
    int redirect_do(CONNECTION_T *connection, int direction);
};

extern RedirectSection *redirect_section;
