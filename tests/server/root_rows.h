#ifndef ROOT_ROWS_H
#define ROOT_ROWS_H

// Table rows that need root, left out when the tests run as another user. The
// test runs its other rows, then reports itself skipped with the rows it left
// out, so that such a run lists it like every other test that needs root.

#include <unistd.h>

#include <string>

struct rowsNeedingRoot {
    const bool root = geteuid() == 0;
    std::string left;

    // True when the row is left out.
    bool leaveOut(const char* row)
    {
        if (root)
            return false;
        left += (left.empty() ? "" : "; ") + std::string(row);
        return true;
    }
    std::string why() const { return "needs root: " + left; }
};

#endif
