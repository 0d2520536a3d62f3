// What the provider sign-up needs besides its window: the country table (shared with the
// directory search), the user's own name, e-mail and country for the forms, the wizard's
// placeholder words and the providers' web pages.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace telvaro::prefs {

// The 221 country names of the sign-up and directory forms, "United States" first, read once
// from <data root>/Contents/Resources/Countries.txt (a line is "CODES<tab>Name", CODES being the
// ISO 3166 codes the entry stands for, separated by commas); empty when that file is missing.
const QStringList& CountryNames();
// The ISO 3166 codes of each entry of CountryNames, in the same order.
const QList<QStringList>& CountryCodes();
// The index of `name` in `names` without regard to case; -1 when it is not there.
int CountryIndex(const QStringList& names, const QString& name);
// The index of the entry that stands for ISO 3166 code `code` (any case), or -1.
int CountryIndexOfCode(const QString& code);
// The index of the user's own country (the system locale's territory), or -1.
int GetUserCountry();

// The first blank-separated word of `fullName`; empty when it is not plain ASCII.
QString FirstAsciiWord(const QString& fullName);
// The user name a sign-up form offers: FirstAsciiWord of the user's full name.
QString SignupUserName();
// The e-mail address a sign-up form offers: $EMAIL, else empty.
QString SignupEmail();

// A wizard text as shown: `original` (the text the window file gave the view) with "-APP-" and
// "-PROV-" replaced by the program's and the provider's names ("-PROV-" stays while no provider is
// chosen). Rendering from the original keeps
// a text that merely contains a provider's name from being rewritten.
QString RenderWizardText(const QString& original, const QString& app, const QString& provider);

// Lower-case hex MD5 of the UTF-8 text.
QString Md5Hex(const QString& text);
// A provider's web page for wizard choice `choice`: the operator's account page (any choice,
// carrying the MD5 of the login name and of the password, as that server expects) or Plenaro's
// sign-up (0), funds (1) and directory (2) pages. Invalid for anything else.
QUrl ProviderPage(int provider, int choice, const QString& user, const QString& password);

}  // namespace telvaro::prefs
