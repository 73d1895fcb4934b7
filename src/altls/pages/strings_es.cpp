// Spanish.
#include "altls/pages/page_strings.hpp"

namespace fenra::pages {

// Provides the Spanish wording for the same set of pages, entry for entry, including the phone
// variants of sentences that name the device. Unlike the English record, it also fills the table
// of diagnoses, because those texts exist elsewhere only in English. Each diagnosis row starts
// with an untranslated code and continues with a heading, an explanation and advice for the
// reader. The rest is plain text with gaps, and the gaps must match the English ones in kind and,
// for the positional marks, in order.
const PageLanguage langES{
    .Code = "es",
    .Name = "Español",
    .Status =
        {
            .ThemeLabel = "Tema",
            .ThemeSystem = "Sistema",
            .ThemeLight = "Claro",
            .ThemeDark = "Oscuro",
            .LanguageLabel = "Idioma",
            .Title = "Qué comprobó Fenra",
            .Intro = "El candado de la barra de direcciones es de este ordenador: lo emitió aquí "
                     "el puente de Fenra Browser, y solo dice que la conexión del navegador al "
                     "puente es privada. La comprobación que importa ocurre detrás: el puente se "
                     "conecta al sitio y solo lo acepta si presenta exactamente la clave que su "
                     "propietario publicó en la blockchain. Esta página muestra esas "
                     "comprobaciones.",
            .Reload = "Las muestra tal como estaban al abrirla: recárguela para ver las más "
                      "recientes.",
            .SitesH = "Sitios comprobados en esta sesión",
            .None = "Todavía no se ha abierto ninguno de nuestros sitios.",
            .OK = "Comprobado: el sitio presentó la clave publicada en la cadena",
            .OnChainKey = "Clave en la cadena (SHA-256 de la clave pública)",
            .Refused = "Rechazado",
            .LastChecked = "Última comprobación",
            .SourceH = "De dónde viene la clave",
            .Rule = "Regla: %d de %d proveedores de la cadena deben coincidir.",
            .Providers = "Proveedores",
            .Registry = "Contrato del registro",
            .YourselfA = "Para leerla usted mismo, sin Fenra: llame a",
            .YourselfB = "en el registro con el nombre",
            .YourselfC = "y el tipo %s; el registro termina con el SHA-256 de la clave, que debe "
                         "ser igual al de arriba.",
            .Explore = "Abrir el registro en un explorador de bloques",
            .RecordLink = "Ver dónde se publicó esta clave, en un explorador de bloques",
            .RecordH = "Cómo se ve el registro en la blockchain",
            .RecordAsBytes = "En la pestaña Events del explorador se muestra como bytes",
            .RecordAsText = "Los mismos bytes como texto",
            .RecordExplain =
                "El primer número es cuánto tiempo puede guardarse el registro en caché, en "
                "segundos; «3 1 1» indica que es la huella SHA-256 de la clave pública del sitio; "
                "después viene la propia huella, la clave comprobada arriba. Cada par de dígitos "
                "hexadecimales es un carácter: 30–39 son las cifras 0–9, 2C una coma, 20 un "
                "espacio, 61–66 las letras a–f.",
            .RecordUTF8 = "Para leerlo como texto en el propio explorador: abra la transacción "
                          "(Transaction Hash) y luego Input Data → View Input As → UTF-8.",
            .KeyNames = "En el explorador cada registro se nombra por su clave: antes de la coma "
                        "está el lugar del nombre donde se encuentra («_443._tcp.» es el puerto "
                        "HTTPS del sitio, un «.» solo es el propio nombre) y después de la coma el "
                        "tipo de registro.",
            .KeyRecH = "El registro de la clave",
            .AddrRecH = "El registro de la dirección",
            .AddrExplain = "De nuevo el primer número es el tiempo de caché en segundos; después, "
                           "la dirección IPv4 del servidor del sitio, la dirección a la que se "
                           "conectó el puente. 2E es un punto.",
            .OpenHome = "Abrir home.fenra",
            .CatalogLink = "Catálogo de sitios de Internet Fenra",
            .CatalogNote = "Todos los sitios que conoce la blockchain, leídos de la propia cadena.",
            .AuthorityH = "La autoridad de este ordenador",
            .AuthorityA = "El certificado del candado lo emite una autoridad creada en este "
                          "ordenador, cuya clave privada nunca sale de él. Solo puede responder "
                          "por estas zonas:",
            .AuthorityB = "y por ningún otro sitio de Internet.",
            .Fingerprint = "Su huella (SHA-256)",
            .ViewerNote = "Las huellas que un visor de certificados muestra para el candado son "
                          "de ese certificado, creado en este ordenador, no del sitio. La clave "
                          "propia del sitio es la clave de la cadena indicada arriba.",
            .SitesTitle = "Sitios de Internet Fenra",
            .SitesIntro = "Todos los sitios que conoce la blockchain: cada nombre con una "
                          "dirección y un alquiler vigente. Primero los nombres más cortos, luego "
                          "por orden alfabético. Nadie revisa estos nombres: cualquiera puede "
                          "registrar uno.",
            .SitesCount = "%d sitios",
            .SitesRead = "leído de la blockchain el",
            .SitesUnread = "No se pudieron leer %d nombres ahora, así que la lista puede estar "
                           "incompleta: recargue en un minuto.",
            .SitesEmpty = "Todavía no hay sitios.",
            .SitesFailed = "No se pudo leer la blockchain ahora:",
            .SitesKey = "se abre con candado: su propietario publicó una clave",
            .SitesLegend = "🔒: el propietario del sitio publicó una clave, así que se abre con "
                           "candado.",
            .SitesAlso = "también",
            .LockLink = "Los registros de este nombre en la blockchain",
            .PreviewLabel = "Vista previa",
            .PreviewNote = "Con la vista previa activada, Fenra Browser abre en segundo plano la "
                           "página principal de cada sitio y muestra una imagen de ella. Cada "
                           "sitio ve la dirección de este ordenador, como en una visita normal. "
                           "Las imágenes se guardan media hora, solo en este ordenador.",
            .PreviewLoading = "Tomando una imagen…",
            .PreviewFailed = "Sin imagen:",
            .YourselfBytes =
                "Ambos argumentos son bytes: el texto UTF-8 del nombre y del tipo (el formulario "
                "de un explorador de bloques los toma en hexadecimal, con 0x delante).",
            .YourselfCurl =
                "Listo para pegar: la misma llamada para %s, hecha a su primer proveedor",
            .PreviewEntry = "Abierto en segundo plano para una imagen de la página de sitios",
            .PreviewNotListed = "este nombre no está en el catálogo",
            .PreviewUnavailable = "las imágenes necesitan el Chromium propio de Fenra Browser",
            .PreviewNoShot = "no se pudo tomar la imagen",
            .PreviewOffline = "no se pudo contactar con el puente",
            .InZone = "en la zona %s",
        },
    .Phone =
        {
            .Intro = "El candado de la barra de direcciones es de este teléfono: lo emitió aquí "
                     "el puente de Fenra Browser, y solo dice que la conexión del navegador al "
                     "puente es privada. La comprobación que importa ocurre detrás: el puente se "
                     "conecta al sitio y solo lo acepta si presenta exactamente la clave que su "
                     "propietario publicó en la blockchain. Esta página muestra esas "
                     "comprobaciones.",
            .AuthorityH = "La autoridad de este teléfono",
            .AuthorityA = "El certificado del candado lo emite una autoridad creada en este "
                          "teléfono, cuya clave privada nunca sale de él. Solo puede responder "
                          "por estas zonas:",
            .ViewerNote = "Las huellas del certificado del candado son de ese certificado, creado "
                          "en este teléfono, no del sitio. La clave propia del sitio es la clave "
                          "de la cadena indicada arriba.",
        },
    .Settings =
        {
            .Title = "Ajustes del puente",
            .Intro = "Cómo el puente de Fenra Browser descarga nuestros sitios. Se aplica al "
                     "momento, sin reiniciar el navegador, y se conserva para el próximo inicio.",
            .Link = "Ajustes del puente",
            .Back = "Volver a «Qué comprobó Fenra»",
            .Saved = "Guardado.",
            .Switch = "Descargar los sitios por partes",
            .Size = "Tamaño de cada parte, bytes",
            .Parallel = "Como máximo a la vez (empieza en 1 y sube solo)",
            .ParallelFixed = "Exactamente estas a la vez",
            .Delay = "Pausa entre partes, ms",
            .Apply = "Aplicar",
            .Auto = "Automáticamente",
            .Always = "Siempre",
            .Never = "Desactivado",
            .Active = "Por partes ahora mismo: {sites}",
            .Blocked = "Esta red bloquea estos sitios y las partes no ayudaron: {sites}. La "
                       "aplicación ha dejado de intentarlo.",
            .SavedOff = "Desactivado",
            .SavedAuto = "Automáticamente, {size} bytes, {parallel} a la vez, {delay} "
                         "ms entre partes",
            .SavedAlways = "Siempre, {size} bytes, {parallel} a la vez, {delay} ms "
                           "entre partes",
            .ChainH = "Dónde se leen las claves",
            .ProvidersLabel = "Proveedores de la cadena: direcciones separadas por comas",
            .ProvidersNote = "Vacío significa los nuestros: los tres proveedores que se ven en "
                             "gris en el campo. Un nodo propio puede ser http://127.0.0.1:… en "
                             "este ordenador; cualquier otro debe ser https://.",
            .AgreeLabel = "Cuántos deben dar la misma respuesta",
            .AgreeNote = "Por defecto, uno más que la mitad. Con 1, la comprobación de cada sitio "
                         "depende de un solo proveedor.",
            .ChainWarn = "A estos proveedores se les pregunta directamente desde este ordenador, "
                         "sin túnel: cada uno ve su dirección y qué nombres nuestros abre.",
            .ChainSaved = "Guardado: {n} proveedores, {m} deben coincidir. Aplicado ya.",
            .ChainBad = "No es una dirección de proveedor: {entry}",
            .InUse = "En uso ahora ({source}): {list}; deben coincidir {m}.",
            .FromEnv = "fijados por ZARN_CHAIN_RPC_URLS en el entorno",
            .FromSaved = "guardados en esta página",
            .FromBuiltin = "incorporados",
            .EnvLocked =
                "La variable de entorno ZARN_CHAIN_RPC_URLS elige los proveedores, así que aquí no "
                "se pueden cambiar. Inicie Fenra Browser sin ella para elegirlos en esta página.",
            .StaleToken = "El puente se ha reiniciado desde que se abrió esta página y ya no "
                          "acepta su formulario. Recargue la página y vuelva a aplicar.",
        },
    .SettingsPhone =
        {
            .ProvidersNote = "Vacío significa los nuestros: los tres proveedores que se ven en "
                             "gris en el campo. Un nodo propio puede ser http://127.0.0.1:… en "
                             "este teléfono; cualquier otro debe ser https://.",
            .ChainWarn = "A estos proveedores se les pregunta directamente desde este teléfono, "
                         "sin túnel: cada uno ve su dirección y qué nombres nuestros abre.",
        },
    .Errors =
        {
            .UnknownSite = "(sitio desconocido)",
            .CheckLink = "Qué comprobó Fenra para este nombre",
            .Diagnoses =
                {
                    {"zone_list_stale",
                     "Esta aplicación necesita actualizarse para abrir este sitio",
                     "La red zarn ha añadido un grupo de nombres que esta versión aún no conoce, "
                     "así que no puede confirmar este.",
                     "Actualice la aplicación. Mientras tanto, el sitio puede abrirse con un aviso "
                     "de certificado que usted puede aceptar."},
                    {"no_pin", "No hay huella de clave publicada para este nombre",
                     "El titular de este nombre no ha publicado en la cadena la huella de su clave "
                     "TLS, así que no hay nada con qué comprobar el sitio.",
                     "No puede hacer nada desde aquí: la publica el titular del sitio. zarn no se "
                     "conecta sin verificar."},
                    {"key_mismatch", "Este no es el sitio que dice ser",
                     "El servidor presentó una clave que no coincide con la publicada en la cadena "
                     "para este nombre.",
                     "O bien el titular cambió de clave sin publicar la nueva, o bien alguien se "
                     "hace pasar por el sitio. No escriba nada aquí."},
                    {"local_address", "Este nombre apunta a su propio ordenador o a su red",
                     "La dirección publicada para este nombre pertenece a este ordenador o a una "
                     "red privada, como la de su casa o su oficina. Un nombre que cualquiera puede "
                     "publicar podría alcanzar así dispositivos y servicios que nunca debieron "
                     "verse desde fuera, por eso el puente no abre nombres que apunten allí.",
                     "Su ordenador no tiene ningún problema. Si es su propio sitio en su propia "
                     "máquina, la ayuda de la aplicación (--help) explica cómo permitir esas "
                     "direcciones para hacer pruebas."},
                    {"unreachable", "El sitio no respondió",
                     "El nombre y su clave publicada están bien; el propio servidor no respondió.",
                     "Inténtelo más tarde o avise al titular del sitio."},
                    {"resolver_unavailable", "No se pudo consultar este nombre",
                     "El resolutor zarn al que esta aplicación pide las huellas de clave no "
                     "respondió. Nada indica que el sitio o su titular hayan hecho algo mal: la "
                     "consulta falló antes de contactar con el sitio.",
                     "Suele ser cosa nuestra o de su conexión, no suya. Inténtelo de nuevo en un "
                     "momento; si sigue pasando, al reconectar se elige otro nodo."},
                    {"name_not_resolved", "Este nombre no se resolvió",
                     "Quien respondió a la consulta no conoce este nombre. Un resolutor zarn "
                     "informa de otra manera de un nombre sin clave, así que no se trata de un "
                     "sitio cuyo titular se saltó ese paso: la pregunta llegó al lugar equivocado "
                     "o el nombre no está registrado en el espacio de nombres zarn.",
                     "Suele ser cosa nuestra, no suya. Al reconectar se elige otro nodo; si todos "
                     "los nombres zarn se comportan así, la aplicación no llega a un resolutor "
                     "zarn."},
                    {"chain_unavailable", "No se pudo comprobar este nombre con la cadena",
                     "Esta aplicación lee las huellas de clave directamente de la cadena y no pudo "
                     "establecer lo que dice: respondieron muy pocos proveedores o los que "
                     "respondieron no coincidieron. Nada indica que el sitio o su titular hayan "
                     "hecho algo mal.",
                     "Inténtelo de nuevo en un momento. Si sigue pasando, añada en los ajustes un "
                     "segundo proveedor independiente o desactive el lector de la cadena de la "
                     "aplicación para volver a preguntar al nodo."},
                    {"absolute_links", "Esta página no puede funcionar por http simple",
                     "La página se enlaza a sí misma con direcciones https:// completas. zarn no "
                     "reescribe páginas a propósito, así que en este modo esos enlaces no llevan a "
                     "ninguna parte.",
                     "El titular del sitio debería usar enlaces relativos. La comprobación de "
                     "sitios del portal también lo indica."},
                    {"cut", "La conexión con el sitio se cortó",
                     "El sitio presentó la clave publicada en la cadena para este nombre; después, "
                     "la conexión terminó antes de que su respuesta estuviera completa.",
                     "Inténtelo de nuevo. Si sigue pasando en esta red, la descarga por partes (en "
                     "los ajustes) puede conseguirlo."},
                    {"bad_upload", "El navegador envió algo que no se pudo leer",
                     "Lo que el navegador envió con esta solicitud (un formulario o una subida) no "
                     "está bien formado, así que no se pasó nada de ello al sitio.",
                     "Inténtelo de nuevo. Si sigue pasando, el fallo es de la página o del "
                     "programa que lo envió, no del sitio."},
                    {"other", "No se pudo verificar este sitio",
                     "Algo salió mal y zarn no tiene una explicación concreta para ello.",
                     "Los detalles de abajo sirven para un informe de error."},
                },
        },
};

}  // namespace fenra::pages
