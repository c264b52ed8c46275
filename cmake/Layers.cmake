# The layers of the tree, lowest first. Every package names its layer
# (tavrin_package(LAYER <name> ...)); a package may use packages of its own
# layer and of lower ones, never of a higher one. Configuration fails on a
# link upward (tavrin_check_layers); scripts/check-layers, run as the CTest
# test "layers", refuses an #include of a higher layer's header.
set(TAVRIN_LAYERS
    foundation  # lib/util: errors, message rendering, text forms; {fmt} only
    stream      # lib/netstream: the compiled Asio and Beast, the type-erased stream
    logger      # lib/logctl, lib/priv, lib/globals, lib/trace
    exceptions  # lib/vxexception
    json        # lib/vxjson, lib/jinja, lib/graphql
    webctx      # lib/webctx, lib/httputil: the request context and its replies
    crypt       # lib/libc, lib/pwgen, lib/aead: password hashes, random passwords, SSH keys, AES-GCM
    config      # lib/config, lib/hostinfo
    sql         # lib/sql
    files       # lib/fileapi
    sync        # lib/vxsync, lib/timeapi, lib/vxdebug
    net         # lib/vxnet: unix sockets with peer credentials, socket options
    httpclient  # lib/httpclient: the one outbound HTTP client (libcurl)
    capture     # zpcapkit/*: the packet-capture kit (object stores first)
    audit       # lib/audit
    sensorcalls # lib/apidclient
    metadata    # lib/metadata
    archive     # lib/archive
    bundles     # lib/bundlereader, lib/gitter, lib/datastructures
    forwarder   # lib/httpforwarder
    settings    # lib/settings, serversettings
    web         # web, lib/graphql/http
    messaging   # lib/messaging (+ wshttp, imp): the appliance sensor link
    connectors  # connectors/*
    updater     # updater/suricata, updater/*
    authz       # security/*: permissions, providers, password policy, audit, change lock
    session     # security/session, security/permission, ctx: session tokens and cache, request context, guards
    domain      # domain
    userdb      # security/datastore/userdb: the user store on SQLite or PostgreSQL
    sensordb    # sensordb: the sensor database
    drivers     # sensorapi/configuration/sensordriver (+ classicsensor, softsensor): the sensor drivers and the software-sensor link
    operations  # metrics, backupmgr (+ imp): the metrics registry, gatherer, store and history series; backup and restore of the server's state
    configmgr   # sensorapi/configuration, sensorapi/brobundle: the configuration manager's connection record, delta, health and apply steps; the Zeek bundle store; offlineupdates (+ imp): the offline images the configuration manager's image operations use
    upgrades    # sensorapi/upgrademanager: the offline upgrade queue and its reconciliation, the upgrade metrics, the upgrade facade
    startup     # subcommand, config, cmdline: the command line, the server configuration, shell administration
    login       # security/authentication, security/providers/{radiusprovider,generalprovider,ldapprovider}: the login service, second factor, Basic authentication, the outside providers
    oauth2      # security/datastore/oauth2: the OAuth2 authorisation server, its grants and token store
    usermgmt    # security/datastore/usermgmt: the user-management API (users, roles, organisations)
    api         # sensorapi/app, sensorapi/tenant_check, sensorapi/tavrin_info, rest: the REST API of "/tavrin/v1", its route tables and handlers
    shell       # webshell: the web shell, its global middleware, route groups and public routes
    programs    # fuzz, cmd/*
)
