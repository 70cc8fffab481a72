// Regular expressions and substitution over PCRE2.
//
// Two layers:
// - plain matching (reg_compile, reg_exec, reg_free) for every rule field
//   that holds a pattern;
// - matching with capture groups and substitution (reg_sub_compile,
//   reg_sub_exec, reg_sub_parse, reg_replace and the two release functions)
//   for rules that build new texts from what they matched.
// Patterns have Perl syntax and match anywhere in the text unless they
// anchor themselves.
//
// Compiled patterns are read-only once compiled, so any number of threads
// may match the same pattern at once (the owning section's read lock keeps
// it alive); compiling and freeing happen under the section's write lock.
// Each thread matches with match data of its own, made on its first match
// and released when the thread ends.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "variables.h"

class Filebuf;

// reg_compile() flag: match without regard to letter case.
#define REGEXP_ICASE 0x1

// pcre_options() / reg_sub_compile() option bits.
#define REGEXP_SUB_CASELESS  0x1
#define REGEXP_SUB_MULTILINE 0x2
#define REGEXP_SUB_DOTALL    0x4
#define REGEXP_SUB_EXTENDED  0x8
#define REGEXP_SUB_UNGREEDY  0x200

// Captured strings a match can report: the whole match and 15 groups.
#define REGEXP_SUB_MAX 16

// Bounds of one match, so that a pattern that backtracks without end (such
// as "^(a|aa)+$" on a long run of "a" not followed by the end) gives up
// within milliseconds: the backtracking steps, and the nesting of
// backtracking points, which bounds the interpreter's heap frames (a group
// repeated over 100000 bytes nests about 220000 deep). A match that reaches
// either is taken as no match.
#define REGEXP_MATCH_LIMIT 1000000
#define REGEXP_DEPTH_LIMIT 500000

// A compiled plain pattern. Made by reg_compile(), owned by the rule that
// holds it, freed by reg_free().
struct regexp_t {
    pcre2_code *code;
};

// A compiled substitution pattern. Made by reg_sub_compile(), owned by the
// rule that holds it, freed by reg_sub_free(). JIT code, when the library
// has it, lives inside code; study is kept for the record's layout and is
// null.
struct regex_sub_t {
    pcre2_code *code;
    void *study;
};

// One match. Made by reg_sub_exec(), owned by its caller, freed by
// reg_sub_match_free().
struct regmatch_sub_t {
    int start;          // offset of the first matched byte
    int end;            // offset just past the match
    int groups;         // captured strings: the whole match and each group
                        // up to the last one that took part
    char **substrings;  // the captured strings, group 0 first, null-ended
};

// New plain pattern, or null (logged) when it does not compile.
regexp_t *reg_compile(const char *pattern, int flags);
// 0 when the pattern matches the zero-terminated text, 1 otherwise.
int reg_exec(regexp_t *regex, const char *text);
// The same over length bytes of text, zero bytes included.
int reg_exec_length(regexp_t *regex, const char *text, size_t length);
// A null pattern is a broken invariant (fatal).
void reg_free(regexp_t *regex);

// New substitution pattern with pcre_options() bits, or null (logged).
regex_sub_t *reg_sub_compile(const char *expression, int options);
// New match of the zero-terminated text, or null when there is none (or
// when more than REGEXP_SUB_MAX strings would be captured).
regmatch_sub_t *reg_sub_exec(regex_sub_t *sub, const char *text);
// New zero-terminated text: the template with its variables expanded,
// then "$n" replaced by captured strings and backslash escapes resolved.
char *reg_sub_parse(regmatch_sub_t *match, const char *template_text,
                    VARIABLES &variables);
// Replaces every match in the buffer's text (up to its first zero byte) by
// the expanded template, or removes it when template_text is null. Returns
// the number of matches; with none the buffer is untouched.
int reg_replace(Filebuf *buffer, regex_sub_t *sub, const char *template_text,
                VARIABLES &variables);
void reg_sub_match_free(regmatch_sub_t *match);
void reg_sub_free(regex_sub_t *sub);

// Option bits for the letters i, m, s, x and u, in either case.
int pcre_options(const char *letters);
// Replaces every occurrence of find in the buffer's text (up to its first
// zero byte) by replacement, or removes it when replacement is null.
// Inserted text is not searched again. Always 0.
int string_replace(Filebuf *buffer, const char *find, const char *replacement);
