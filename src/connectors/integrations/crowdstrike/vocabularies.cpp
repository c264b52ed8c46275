// The option vocabularies of the CrowdStrike intel filters. The values are
// the vendor's own and go into the filters as written here, case and blanks
// included; a settings check takes only these.
#include "connectors/integrations/crowdstrike/intel.h"

namespace tavrin::connectors::integrations::crowdstrike {

// Threat types, in form order.
const std::vector<std::string> kThreatTypes = {
    "Adware", "AntiForensics", "ATM Malware", "Backdoor", "Banking", "Botnet", "BruteForce", "ClickFraud",
    "Commodity", "Criminal", "CredentialHarvesting", "CryptoCurrencyTheft", "DDoS", "DeploymentFramework",
    "Destructive/Wiper", "DisableDefensiveTooling", "Downloader", "Dropper", "Exploit", "ExploitKit", "Extortion",
    "FileInfector", "FormJacking", "GenericThreatCategory", "InformationStealer", "Keylogger", "KnownGood",
    "LegitimateSoftware", "Loader", "MaliciousScript", "ManInTheBrowser", "Mineware", "MobileMalware", "Modular",
    "NetworkScanner", "OpenSource", "Phishing", "PointOfSale", "Polymorphic", "PrivilegeEscalation",
    "ProvidedAsAService", "Proxy", "PUP", "RAT", "Ransomware", "RepurposedLegitimateSoftware", "Rootkit",
    "SabotageOperationalTechnology", "Sideloading", "SpamBot", "SourceCodeLeaked", "Suspicious", "Targeted",
    "TargetedCrimeware", "Test", "Webshell", "Worm",
};

// Target industries, in form order.
const std::vector<std::string> kTargets = {
    "Agricultural", "Aerospace", "Automotive", "Chemical", "Computersoftware", "Consultingandprofessionalservices",
    "Cryptocurrency", "Defense", "Dissident", "Engineeringconsulting", "Energy", "Extractive", "Financial", "Gaming",
    "Healthcare", "Hospitality", "International Organizations", "Insurance", "Legal", "Logistics", "Manufacturing",
    "Media", "Military", "Nationalgovernment", "NGO", "Nuclear", "Oilandgas", "Pharmaceutical", "Research", "Retail",
    "Shipping", "Telecom", "Telecomservices", "ThinkTank", "Transportation", "Universities",
};

// Adversary names, in form order.
const std::vector<std::string> kAdversaries = {
    "ABSTRACT PANDA", "ALCHEMIST SPIDER", "ALPHA SPIDER", "ANCHOR PANDA", "ANTHROPOID SPIDER", "APOTHECARY SPIDER",
    "ARCANE KITTEN", "AQUATIC PANDA", "AVIATOR SPIDER", "AURORA PANDA", "BANISHED KITTEN", "BAMBOO SPIDER",
    "BERSERK BEAR", "BLOCKADE SPIDER", "BOUNTY JACKAL", "BOSS SPIDER", "BOSON SPIDER", "BOULDER BEAR", "BRASH SPIDER",
    "BRAIN SPIDER", "CAULDRON PANDA", "CASCADE PANDA", "CARBON SPIDER", "CHEF SPIDER", "CHARIOT SPIDER",
    "CHARMING KITTEN", "CHATTY SPIDER", "CHRONO KITTEN", "CIRCUIT PANDA", "CLOCKWORK SPIDER", "COZY BEAR",
    "COMRADE SAIGA", "COMPASS SPIDER", "COMMENT PANDA", "CORSAIR JACKAL", "COSMIC WOLF", "COBALT SPIDER",
    "CRIMSON JACKAL", "CURIOUS JACKAL", "CURLY SPIDER", "CUTTING KITTEN", "DAGGER PANDA", "DEADEYE HAWK",
    "DEADEYE JACKAL", "DEMON SPIDER", "DEEP PANDA", "DISTANT SPIDER", "DONUT SPIDER", "DOPPEL SPIDER",
    "DRAGNET PANDA", "DUNGEON SPIDER", "DYNAMITE PANDA", "EMBER BEAR", "EMISSARY PANDA", "ENERGETIC BEAR",
    "ENVOY PANDA", "ELOQUENT PANDA", "ETHEREAL PANDA", "EXTREME JACKAL", "FABLE TIGER", "FAMOUS CHOLLIMA",
    "FANCY BEAR", "FERAL SPIDER", "FESTIVE JACKAL", "FLYING KITTEN", "FRANTIC TIGER", "FRATERNAL JACKAL",
    "FRINGE LEOPARD", "FROZEN SPIDER", "GALACTIC OCELOT", "GEKKO JACKAL", "GIBBERISH PANDA", "GOSSAMER BEAR",
    "GOBLIN PANDA", "GRACEFUL SPIDER", "GOTHIC PANDA", "GURU SPIDER", "GRIM SPIDER", "GHOST JACKAL", "HAMMER PANDA",
    "HAZARD SPIDER", "HAYWIRE KITTEN", "HELIX KITTEN", "HERMIT SPIDER", "HIDDEN SPIDER", "HIVE SPIDER",
    "HOLIDAY SPIDER", "HONEY SPIDER", "HOUND SPIDER", "HURRICANE PANDA", "HAZY TIGER", "IMPERIAL KITTEN",
    "IMPERSONATING PANDA", "IMPOSTER SPIDER", "INDRIK SPIDER", "INTREPID JACKAL", "JACKPOT PANDA", "JUDGMENT PANDA",
    "KARMA PANDA", "KEYHOLE PANDA", "KNOCKOUT SPIDER", "KRYPTONITE PANDA", "LABYRINTH CHOLLIMA", "LILY SPIDER",
    "LIMINAL PANDA", "LIGHTNING SPIDER", "LOCKSMITH PANDA", "LOTUS PANDA", "MAGIC KITTEN", "MAGNETIC SPIDER",
    "MANGLED SPIDER", "MAVERICK PANDA", "MASKED SPIDER", "MERCHANT SPIDER", "MIRAGE TIGER", "MONARCH SPIDER",
    "MONTY SPIDER", "MUMMY SPIDER", "MUSTANG PANDA", "MIMIC SPIDER", "MYTHIC LEOPARD", "NARWHAL SPIDER",
    "NEMESIS KITTEN", "NIGHT SPIDER", "NIGHTSHADE PANDA", "NIMBLE SPIDER", "NITRO SPIDER", "NOCTURNAL SPIDER",
    "NOMAD PANDA", "NUMBERED PANDA", "OCEAN BUFFALO", "OCTANE PANDA", "OPERATOR PANDA", "OVERCAST PANDA",
    "OVERLORD SPIDER", "OUTBREAK SPIDER", "OUTRIDER TIGER", "PARTISAN JACKAL", "PALE PANDA", "PERCUSSION SPIDER",
    "PHANTOM PANDA", "PIZZO SPIDER", "PIRATE PANDA", "PLUMP SPIDER", "PREDATOR PANDA", "PUNK SPIDER", "PULSAR KITTEN",
    "PITTY PANDA", "PUTTER PANDA", "PROPHET SPIDER", "QUANTUM SPIDER", "QUILTED TIGER", "RADIANT SPIDER",
    "RATPAK SPIDER", "RECESS SPIDER", "REBEL JACKAL", "REFINED KITTEN", "REGAL JACKAL", "REMIX KITTEN",
    "RENEGADE JACKAL", "RIDDLE SPIDER", "RICOCHET CHOLLIMA", "RICE SPIDER", "ROBOT SPIDER", "ROYAL SPIDER",
    "SABRE PANDA", "SALTY SPIDER", "SAMBA SPIDER", "SCATTERED SPIDER", "SCION SPIDER", "SCHOLAR KITTEN",
    "SCULLY SPIDER", "SHARK SPIDER", "SHATTERED PANDA", "SHINING SPIDER", "SHIFTY JACKAL", "SHADOW CRANE",
    "SINFUL SPIDER", "SKELETON SPIDER", "SLIPPY SPIDER", "SMOKY SPIDER", "SLY SPIDER", "SOLAR SPIDER", "SPICY PANDA",
    "SPECTRAL KITTEN", "SQUAB SPIDER", "STALKER PANDA", "STATIC KITTEN", "STATIC SPIDER", "STONE PANDA",
    "STARDUST CHOLLIMA", "TEAM BEAR", "THUNDERBOLT JACKAL", "TIDAL SPIDER", "TINY SPIDER", "TUNNEL SPIDER",
    "TREASURE PANDA", "TURBINE PANDA", "VAMPIRE SPIDER", "VAPOR PANDA", "VANGUARD PANDA", "VENGEFUL KITTEN",
    "VETO SPIDER", "VENOM SPIDER", "VENOMOUS BEAR", "VICE SPIDER", "VICEROY TIGER", "VIKING JACKAL", "VIXEN PANDA",
    "VELVET CHOLLIMA", "VOODOO BEAR", "VOLATILE KITTEN", "VAULT PANDA", "WANDERING SPIDER", "WATCHFUL SPHINX",
    "WET PANDA", "WHISPER SPIDER", "WICKED PANDA", "WICKED SPIDER", "WOLF SPIDER", "WIZARD SPIDER", "ZOMBIE SPIDER",
};

// Confidence levels, ordered from the strongest to the weakest with "unverified" last. All four
// are lower case, unlike the capitalised names in the lists above, so "High" is a different string
// and equals none of them. Since the text itself goes into a filter, a level changed here for the
// sake of its looks also changes what the filter asks for; a nicer label belongs wherever the form
// is drawn.
const std::vector<std::string> kConfidenceLevels = {"high", "medium", "low", "unverified"};

// Optional intel fields, each a full dotted name: the "meta." prefix is part of the string, so a
// bare "url" matches no entry. As with the other lists, a const object at namespace scope has
// internal linkage unless an extern declaration comes first, so other files can link to it only
// while the included header declares it that way. The vectors are also filled at run time during
// static initialisation; a global in another source file that reads them from its own initialiser
// may find them still empty.
const std::vector<std::string> kIntelOptionalFields = {"meta.url", "meta.do_notice", "meta.confidence",
                                                       "meta.kill_chain", "meta.reports"};

}  // namespace tavrin::connectors::integrations::crowdstrike
