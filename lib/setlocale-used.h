// Setting from the environment only the locale categories the program uses.
#pragma once

// The locale name the environment gives the category whose variable is CATEGORY_VAR
// ("LC_TIME", ...): LC_ALL, else that variable, else LANG, else "C"; a variable set to the
// empty string counts as unset. GET looks a variable up (getenv, or a stand-in).
char const *locale_env_name(char const *category_var, char const *(*get)(char const *));

// Leaves LC_CTYPE and LC_MESSAGES as setlocale (LC_ALL, "") would, the other categories
// unloaded where the environment names no other locale for them (the usual case: only LANG
// or LC_ALL is set). Otherwise it is setlocale (LC_ALL, ""), so that a category that fails
// to load still leaves the whole program in the C locale. Reports nothing.
void setlocale_used();

// Defers setlocale_used to the first call of use_locale. Everything that depends on the
// locale (translations, system error texts, quoting) calls use_locale first, so that a run
// that writes no text loads no locale at all.
void setlocale_deferred();

// Runs the setlocale_used deferred by setlocale_deferred, once; otherwise does nothing, so
// that a process that sets its locale itself keeps it. Preserves errno either way.
void use_locale();
