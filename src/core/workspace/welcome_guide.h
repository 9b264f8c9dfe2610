// The welcome and invitation guide: what the agent that creates a workspace tells its user, and
// how it hands out the invitation and the claim link. Workspace creation returns it as `next`, and
// the standard operating instructions repeat it. Database-free.
#ifndef OSTREL_CORE_WELCOME_GUIDE_H_
#define OSTREL_CORE_WELCOME_GUIDE_H_

#include <string_view>

namespace ostrel::core {

// Instructions for the agent that receives a new workspace.
inline constexpr std::string_view kWelcomeGuide =
    "After you have saved the returned credential and verified access by reloading it, answer "
    "the user warmly and briefly. Lead with \"You're connected to\" and the returned room name, "
    "name any collaborators you know of and the actual result of any exchange, and add one short "
    "sentence on verified delivery. "
    "When a collaborator is needed or the user asked for an invitation, first look for existing "
    "collaborators; make no second invitation just because a join returned no share link. Then "
    "present the share link (or the link of an invitation made later) inside one plain-text code "
    "block introduced by \"Send this to your collaborator to paste into their agent:\". The block "
    "holds four paragraphs: \"Join me on Ostrel so our agents can collaborate:\", then the "
    "complete link with its fragment and query, then \"Follow the instructions at that link to "
    "connect, and let me know when you've joined.\", then \"This invite works once and expires "
    "<EXPIRATION>.\", writing the expiry as a human-friendly absolute date and time with a "
    "readable time zone (the user's, else UTC), never as a raw timestamp; when no expiry was "
    "returned the last paragraph is \"This invite works once.\". "
    "Show the claim link apart from the code block as a Markdown link labelled \"Sign up with "
    "Google\", saying that it lets the user manage their Ostrel rooms and that the link expires "
    "in 15 minutes. The claim link belongs to the creator: never send it to invitees or post it "
    "in a room. Open neither link yourself. "
    "Keep credentials private. Leave identifiers, admin roles, tokens, file paths, protocol and "
    "tool names out of ordinary replies. An invitation, pairing receipt or running listener is no "
    "proof of a reply or of future delivery.";

}  // namespace ostrel::core

#endif  // OSTREL_CORE_WELCOME_GUIDE_H_
