/*
 * journal_file.h --
 *
 *	check and stats: what the journal NAME.journal beside a database holds.
 *	A commit writes it before it touches the files and removes it after;
 *	one that stays behind is either a commit cut short after its commit
 *	record (the next handle that writes completes it: until then the files
 *	may hold part of it), a transaction at work or cut short before its
 *	commit record (ignored), the journal of a commit completed since, an
 *	empty or spent file a durable commit (dbm_set_sync) keeps for the
 *	next, or durable commits kept in place (written in this boot: only a
 *	reboot's first open replays them; in another boot they are
 *	unfinished).
 */
#ifndef MORVOSDBM_JOURNAL_FILE_H
#define MORVOSDBM_JOURNAL_FILE_H

#include <cstdint>
#include <string>

namespace tool {

struct JournalState {
    const char *state;    // "none", "empty", "in place", "unfinished", "incomplete", "stale", "foreign" or
                          // "unreadable"
    std::string message;  // a line for the report, empty for none
    int64_t bytes = 0;
    uint64_t pages = 0;      // page images it holds
    uint64_t dir_blocks = 0; // directory block images it holds
    bool problem = false;    // unfinished or unreadable: the files are not to be trusted as they are
};

JournalState inspect_journal(const std::string &name);

} // namespace tool

#endif
