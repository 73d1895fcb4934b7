/*
 * Turns a text key and a language tag into one display string, using two constant tables: a list
 * of language codes, and rows that each hold a key and its translations. A lookup reduces the tag
 * to a code, the code to a column number, then scans the rows for the key and copies the cell in
 * that column. Position is the sole link between the two tables, so their orders must change
 * together. A missing translation is replaced by the English one, and an unknown key gives an
 * empty string, not an error. Placeholders come back unfilled, and the tables never change, so
 * lookups may come in any order.
 */
#include "altls/authority/prose.hpp"

#include <array>

#include "common/text.hpp"

namespace fenra::authority {

namespace {

// One text per language, in the order of kLangs.
constexpr std::array<std::string_view, 6> kLangs{"en", "ru", "de", "es", "pl", "cs"};

// One row of the table: a key and its translations. The members are views, not owned strings; that
// works because the rows are built from string literals, which live as long as the program. A row
// built from a temporary string would leave a view to freed memory. Long texts are written as
// adjacent literals that the language joins with nothing between them, so the space between two
// words has to stand inside one of the fragments, as it does at the end of the fragments below.
struct Prose {
  // The name that callers pass to say. Nothing ties the two together at compile time: a key
  // renamed here and not at its callers still builds, and the lookup then finds no row.
  // DroppedZonesNote, for one, asks for "dropped_zones". Keys must also be unique, because the
  // scan stops at the first match and a second row with the same key could not be reached.
  std::string_view key;
  // The translations, where cell i belongs to the language kLangs[i]. More than six strings do not
  // compile, but fewer do: the cells left over at the end become empty views. A comma lost between
  // two languages is therefore not reported. With it gone after "and" in the last row, the cells
  // would be "andи", "und", "y", "i", "a" and an empty one: German would read the Spanish word,
  // and Czech, finding its cell empty, would get "andи". When a language is added, check that each
  // row still has one string per code.
  std::array<std::string_view, 6> text;
};

// "{zones}" is filled in by the caller; texts that continue a sentence begin with a space.
const Prose kProse[] = {
    {"consent_1",
     {"To give zarn sites an ordinary padlock, the app creates a small certificate authority on "
      "this device and asks to add it to your trust store.",
      "Чтобы сайты zarn получали обычный замок, приложение создаёт на этом устройстве небольшой "
      "удостоверяющий центр и просит добавить его в ваше хранилище доверенных сертификатов.",
      "Damit zarn-Seiten ein gewöhnliches Schloss bekommen, erstellt die App auf diesem Gerät "
      "eine kleine Zertifizierungsstelle und bittet darum, sie in Ihren Zertifikatsspeicher "
      "aufzunehmen.",
      "Para que los sitios zarn muestren un candado normal, la aplicación crea una pequeña "
      "autoridad de certificación en este dispositivo y pide añadirla a su almacén de confianza.",
      "Aby strony zarn miały zwykłą kłódkę, aplikacja tworzy na tym urządzeniu mały urząd "
      "certyfikacji i prosi o dodanie go do Twojego magazynu zaufanych certyfikatów.",
      "Aby weby zarn měly obyčejný zámek, aplikace vytvoří na tomto zařízení malou certifikační "
      "autoritu a požádá o její přidání do vašeho úložiště důvěryhodných certifikátů."}},
    {"consent_2",
     {"It is generated on your device and never leaves it. We do not have it; there is no master "
      "copy anywhere.",
      "Он создаётся на вашем устройстве и никогда его не покидает. У нас его нет; главной копии "
      "нет нигде.",
      "Sie wird auf Ihrem Gerät erzeugt und verlässt es nie. Wir haben sie nicht; es gibt "
      "nirgends eine Hauptkopie.",
      "Se genera en su dispositivo y nunca sale de él. Nosotros no la tenemos; no existe ninguna "
      "copia maestra en ningún sitio.",
      "Jest generowany na Twoim urządzeniu i nigdy go nie opuszcza. My go nie mamy; nigdzie nie "
      "ma kopii głównej.",
      "Vzniká na vašem zařízení a nikdy ho neopouští. Nemáme ji; nikde neexistuje žádná hlavní "
      "kopie."}},
    {"consent_limit_head",
     {"It is restricted to zarn names. The certificate carries a built-in list of the name groups "
      "it may vouch for",
      "Он ограничен именами zarn. Сертификат содержит встроенный список групп имён, за которые он "
      "может ручаться",
      "Sie ist auf zarn-Namen beschränkt. Das Zertifikat enthält eine fest eingebaute Liste der "
      "Namensgruppen, für die es bürgen darf",
      "Está limitada a los nombres zarn. El certificado lleva una lista integrada de los grupos "
      "de nombres que puede avalar",
      "Jest ograniczony do nazw zarn. Certyfikat zawiera wbudowaną listę grup nazw, za które "
      "może poręczyć",
      "Je omezena na jména zarn. Certifikát nese vestavěný seznam skupin jmen, za které smí "
      "ručit"}},
    {"consent_limit_tail",
     {" and your browser enforces that limit. It cannot be used for your bank, your email, or any "
      "other site.",
      " и ваш браузер соблюдает это ограничение. Его нельзя использовать для вашего банка, вашей "
      "почты или любого другого сайта.",
      " und Ihr Browser setzt diese Grenze durch. Sie kann nicht für Ihre Bank, Ihre E-Mail oder "
      "irgendeine andere Seite verwendet werden.",
      " y su navegador hace cumplir ese límite. No puede usarse para su banco, su correo "
      "electrónico ni ningún otro sitio.",
      " a Twoja przeglądarka pilnuje tego ograniczenia. Nie da się go użyć dla Twojego banku, "
      "poczty e-mail ani żadnej innej strony.",
      " a váš prohlížeč toto omezení vynucuje. Nelze ji použít pro vaši banku, váš e-mail ani "
      "žádný jiný web."}},
    {"consent_4",
     {"Every device gets its own. Yours is not the same as anyone else's, so there is no single "
      "key anywhere whose theft would affect other people.",
      "У каждого устройства свой. Ваш не совпадает ни с чьим другим, поэтому нигде нет единого "
      "ключа, кража которого затронула бы других людей.",
      "Jedes Gerät bekommt seine eigene. Ihre ist nicht dieselbe wie die von irgendjemand "
      "anderem, daher gibt es nirgends einen einzelnen Schlüssel, dessen Diebstahl andere "
      "Menschen treffen würde.",
      "Cada dispositivo tiene la suya. La suya no es la misma que la de nadie más, así que no "
      "existe en ningún sitio una clave única cuyo robo afectaría a otras personas.",
      "Każde urządzenie dostaje własny. Twój nie jest taki sam jak czyjkolwiek inny, więc nigdzie "
      "nie ma jednego klucza, którego kradzież dotknęłaby innych ludzi.",
      "Každé zařízení dostane vlastní. Ta vaše není stejná jako kohokoli jiného, takže nikde "
      "neexistuje jediný klíč, jehož krádež by zasáhla další lidi."}},
    {"decline",
     {"If you would rather not: zarn sites still work and are still checked against the "
      "blockchain — you get your browser's certificate warning per site instead. Nothing is less "
      "verified; it is only less comfortable. One thing to know if you click through that "
      "warning: the browser remembers it, and keeps showing the site as not secure until you quit "
      "the browser completely — not just close the window.",
      "Если вы не хотите: сайты zarn всё равно работают и всё равно проверяются по блокчейну — "
      "просто вместо замка браузер показывает предупреждение о сертификате для каждого сайта. "
      "Ничто не проверяется слабее; это лишь менее удобно. Если вы пройдёте через это "
      "предупреждение, знайте: браузер запоминает это и продолжает показывать сайт как "
      "небезопасный, пока вы полностью не выйдете из браузера — недостаточно просто закрыть окно.",
      "Wenn Sie lieber darauf verzichten: zarn-Seiten funktionieren trotzdem und werden weiterhin "
      "gegen die Blockchain geprüft — stattdessen zeigt Ihr Browser pro Seite seine "
      "Zertifikatswarnung. Nichts wird weniger geprüft; es ist nur weniger bequem. Eines sollten "
      "Sie wissen, wenn Sie diese Warnung wegklicken: Der Browser merkt sich das und zeigt die "
      "Seite weiter als nicht sicher an, bis Sie den Browser vollständig beenden — nicht nur das "
      "Fenster schließen.",
      "Si prefiere no hacerlo: los sitios zarn siguen funcionando y se siguen comprobando contra "
      "la blockchain — a cambio, su navegador muestra su aviso de certificado en cada sitio. Nada "
      "se verifica menos; solo es menos cómodo. Algo que conviene saber si acepta ese aviso: el "
      "navegador lo recuerda y sigue mostrando el sitio como no seguro hasta que cierre el "
      "navegador por completo — no basta con cerrar la ventana.",
      "Jeśli wolisz tego nie robić: strony zarn nadal działają i nadal są sprawdzane w "
      "blockchainie — zamiast tego przeglądarka pokaże ostrzeżenie o certyfikacie dla każdej "
      "strony. Nic nie jest sprawdzane słabiej; jest tylko mniej wygodnie. Jedna rzecz, o której "
      "warto wiedzieć, jeśli zaakceptujesz to ostrzeżenie: przeglądarka to zapamiętuje i dalej "
      "pokazuje stronę jako niezabezpieczoną, dopóki całkowicie jej nie zamkniesz — nie wystarczy "
      "zamknąć okna.",
      "Pokud nechcete: weby zarn fungují dál a dál se ověřují proti blockchainu — místo toho "
      "dostanete u každého webu varování prohlížeče o certifikátu. Nic není ověřeno méně; je to "
      "jen méně pohodlné. Jednu věc je dobré vědět, pokud varování odkliknete: prohlížeč si to "
      "pamatuje a ukazuje web jako nezabezpečený, dokud prohlížeč úplně neukončíte — nestačí jen "
      "zavřít okno."}},
    {"removal",
     {"Removing the certificate is a separate, always-available action, and it never asks for "
      "confirmation the way installing did: it takes something away.",
      "Удаление сертификата — отдельное, всегда доступное действие, и оно никогда не просит "
      "подтверждения, как это делала установка: оно только что-то убирает.",
      "Das Entfernen des Zertifikats ist eine eigene, jederzeit verfügbare Aktion und fragt nie "
      "nach einer Bestätigung, wie es die Installation tat: Es nimmt etwas weg.",
      "Quitar el certificado es una acción aparte, siempre disponible, y nunca pide confirmación "
      "como lo hizo la instalación: quita algo.",
      "Usunięcie certyfikatu to osobna, zawsze dostępna czynność i nigdy nie prosi o "
      "potwierdzenie, tak jak robiła to instalacja: ona tylko coś zabiera.",
      "Odebrání certifikátu je samostatná, vždy dostupná akce a nikdy nežádá potvrzení, jako to "
      "dělala instalace: něco jen odebírá."}},
    {"unmeasured",
     {"The trusted certificate is not offered on this computer yet: this platform has not been "
      "measured for the name-limit guarantee the certificate relies on. zarn sites still open and "
      "the key check is exactly the same — the browser just shows its warning per site.",
      "Доверенный сертификат на этом компьютере пока не предлагается: эта платформа ещё не "
      "проверена на гарантию ограничения имён, на которую опирается сертификат. Сайты zarn "
      "по-прежнему открываются, и проверка ключа точно такая же — браузер лишь показывает своё "
      "предупреждение для каждого сайта.",
      "Das vertrauenswürdige Zertifikat wird auf diesem Computer noch nicht angeboten: Diese "
      "Plattform wurde noch nicht auf die Namensbeschränkung geprüft, auf die sich das Zertifikat "
      "verlässt. zarn-Seiten öffnen sich weiterhin, und die Schlüsselprüfung ist genau dieselbe — "
      "der Browser zeigt nur pro Seite seine Warnung.",
      "El certificado de confianza todavía no se ofrece en este ordenador: esta plataforma aún no "
      "se ha medido para la garantía de límite de nombres en la que se basa el certificado. Los "
      "sitios zarn siguen abriéndose y la comprobación de la clave es exactamente la misma — el "
      "navegador solo muestra su aviso en cada sitio.",
      "Zaufany certyfikat nie jest jeszcze oferowany na tym komputerze: ta platforma nie została "
      "jeszcze zmierzona pod kątem gwarancji ograniczenia nazw, na której opiera się certyfikat. "
      "Strony zarn nadal się otwierają, a sprawdzanie klucza jest dokładnie takie samo — "
      "przeglądarka po prostu pokazuje ostrzeżenie dla każdej strony.",
      "Důvěryhodný certifikát se na tomto počítači zatím nenabízí: tato platforma ještě nebyla "
      "proměřena na záruku omezení jmen, na kterou certifikát spoléhá. Weby zarn se dál otevírají "
      "a kontrola klíče je úplně stejná — prohlížeč jen u každého webu zobrazí své varování."}},
    {"single_layer",
     {"One difference from a desktop: this system takes the zarn-only limit from the certificate "
      "the app presents with each site, and ignores the copy of that limit inside the certificate "
      "you install. The limit is enforced either way — but by one thing here rather than two, so "
      "there is nothing in reserve if that one ever changes.",
      "Одно отличие от компьютера: эта система берёт ограничение «только zarn» из сертификата, "
      "который приложение предъявляет с каждым сайтом, и игнорирует копию этого ограничения в "
      "сертификате, который вы устанавливаете. Ограничение соблюдается в любом случае — но здесь "
      "его обеспечивает одно звено, а не два, так что если оно когда-нибудь изменится, запаса не "
      "будет.",
      "Ein Unterschied zum Desktop: Dieses System übernimmt die Beschränkung auf zarn aus dem "
      "Zertifikat, das die App mit jeder Seite vorlegt, und ignoriert die Kopie dieser "
      "Beschränkung im Zertifikat, das Sie installieren. Die Beschränkung gilt so oder so — hier "
      "aber durch eine Sache statt durch zwei, es gibt also keine Reserve, falls sich diese eine "
      "jemals ändert.",
      "Una diferencia con un ordenador de escritorio: este sistema toma el límite de solo zarn "
      "del certificado que la aplicación presenta con cada sitio e ignora la copia de ese límite "
      "dentro del certificado que usted instala. El límite se aplica de todos modos — pero aquí "
      "lo garantiza una sola cosa en lugar de dos, así que no queda nada en reserva si esa cambia "
      "algún día.",
      "Jedna różnica w porównaniu z komputerem: ten system bierze ograniczenie „tylko zarn” z "
      "certyfikatu, który aplikacja przedstawia z każdą stroną, i ignoruje kopię tego "
      "ograniczenia w certyfikacie, który instalujesz. Ograniczenie obowiązuje tak czy inaczej — "
      "ale tutaj pilnuje go jedna rzecz, a nie dwie, więc nie ma żadnej rezerwy, gdyby ta jedna "
      "kiedyś się zmieniła.",
      "Jeden rozdíl oproti počítači: tento systém bere omezení „jen zarn“ z certifikátu, který "
      "aplikace předkládá s každým webem, a kopii tohoto omezení v certifikátu, který instalujete, "
      "ignoruje. Omezení platí tak či tak — tady ho ale zajišťuje jedna věc místo dvou, takže "
      "pokud se ta jedna někdy změní, nezbývá žádná rezerva."}},
    {"needs_import",
     {"This device has a certificate that has not been imported yet — until it is, zarn sites "
      "open with a certificate warning each time. They still work and are still checked against "
      "the chain; the padlock is what is missing.",
      "На этом устройстве есть сертификат, который ещё не импортирован, — пока этого не сделать, "
      "сайты zarn каждый раз открываются с предупреждением о сертификате. Они по-прежнему "
      "работают и по-прежнему проверяются по блокчейну; не хватает только замка.",
      "Dieses Gerät hat ein Zertifikat, das noch nicht importiert wurde — bis dahin öffnen sich "
      "zarn-Seiten jedes Mal mit einer Zertifikatswarnung. Sie funktionieren trotzdem und werden "
      "weiterhin gegen die Blockchain geprüft; es fehlt nur das Schloss.",
      "Este dispositivo tiene un certificado que aún no se ha importado — hasta que lo esté, los "
      "sitios zarn se abren cada vez con un aviso de certificado. Siguen funcionando y se siguen "
      "comprobando contra la blockchain; lo que falta es el candado.",
      "To urządzenie ma certyfikat, który nie został jeszcze zaimportowany — dopóki tak jest, "
      "strony zarn za każdym razem otwierają się z ostrzeżeniem o certyfikacie. Nadal działają i "
      "nadal są sprawdzane w blockchainie; brakuje tylko kłódki.",
      "Toto zařízení má certifikát, který ještě nebyl importován — dokud nebude, otevírají se "
      "weby zarn pokaždé s varováním o certifikátu. Stále fungují a stále se ověřují proti "
      "blockchainu; chybí jen zámek."}},
    {"needs_install_again",
     {"The admin-zone list changed, so this device has a new certificate — install it again to "
      "get the padlock back. zarn sites still work and are still checked against the chain, with "
      "a certificate warning each time until you do.",
      "Список административных зон изменился, поэтому у этого устройства новый сертификат — "
      "установите его снова, чтобы вернуть замок. Сайты zarn по-прежнему работают и проверяются "
      "по блокчейну, но до тех пор каждый раз с предупреждением о сертификате.",
      "Die Liste der Admin-Zonen hat sich geändert, daher hat dieses Gerät ein neues Zertifikat — "
      "installieren Sie es erneut, um das Schloss zurückzubekommen. zarn-Seiten funktionieren "
      "trotzdem und werden weiterhin gegen die Blockchain geprüft, bis dahin jedes Mal mit einer "
      "Zertifikatswarnung.",
      "La lista de zonas de administración ha cambiado, así que este dispositivo tiene un "
      "certificado nuevo — instálelo de nuevo para recuperar el candado. Los sitios zarn siguen "
      "funcionando y se siguen comprobando contra la blockchain, con un aviso de certificado cada "
      "vez hasta que lo haga.",
      "Lista stref administracyjnych się zmieniła, więc to urządzenie ma nowy certyfikat — "
      "zainstaluj go ponownie, aby odzyskać kłódkę. Strony zarn nadal działają i nadal są "
      "sprawdzane w blockchainie, ale do tego czasu za każdym razem z ostrzeżeniem o "
      "certyfikacie.",
      "Seznam administrativních zón se změnil, takže toto zařízení má nový certifikát — "
      "nainstalujte ho znovu, abyste získali zámek zpět. Weby zarn dál fungují a dál se ověřují "
      "proti blockchainu, do té doby ale pokaždé s varováním o certifikátu."}},
    {"android_padlock_scope",
     {"The padlock is a browser thing. Since Android 7 other apps ignore certificates you add "
      "yourself, so this changes what your browser shows and nothing else.",
      "Замок — это дело браузера. Начиная с Android 7 другие приложения игнорируют сертификаты, "
      "добавленные вами вручную, так что это меняет только то, что показывает ваш браузер, и "
      "ничего больше.",
      "Das Schloss ist Sache des Browsers. Seit Android 7 ignorieren andere Apps Zertifikate, die "
      "Sie selbst hinzufügen, daher ändert dies nur, was Ihr Browser anzeigt, und sonst nichts.",
      "El candado es cosa del navegador. Desde Android 7, las demás aplicaciones ignoran los "
      "certificados que usted añade por su cuenta, así que esto cambia lo que muestra su "
      "navegador y nada más.",
      "Kłódka to sprawa przeglądarki. Od Androida 7 inne aplikacje ignorują certyfikaty dodane "
      "samodzielnie, więc zmienia to tylko to, co pokazuje Twoja przeglądarka, i nic więcej.",
      "Zámek je věc prohlížeče. Od Androidu 7 ostatní aplikace ignorují certifikáty, které si "
      "přidáte sami, takže se tím změní jen to, co ukazuje váš prohlížeč, a nic jiného."}},
    {"chain_privacy",
     {"those providers learn which zarn names you look up. The request rides the tunnel and "
      "reaches them from the node, not from you, so nobody in your country sees it — but the node "
      "already carries all your traffic, while a provider did not. This trades less trust in the "
      "node for more disclosure to a company you had no dealings with.",
      "эти провайдеры узнают, какие имена zarn вы ищете. Запрос идёт через туннель и приходит к "
      "ним от узла, а не от вас, поэтому в вашей стране его никто не видит — но узел и так "
      "передаёт весь ваш трафик, а провайдер раньше нет. Так вы меньше доверяете узлу ценой "
      "большей открытости перед компанией, с которой у вас не было никаких дел.",
      "diese Anbieter erfahren, welche zarn-Namen Sie nachschlagen. Die Anfrage läuft durch den "
      "Tunnel und erreicht sie vom Knoten aus, nicht von Ihnen, sodass niemand in Ihrem Land sie "
      "sieht — aber der Knoten transportiert ohnehin Ihren gesamten Verkehr, ein Anbieter "
      "dagegen bisher nicht. Damit tauschen Sie weniger Vertrauen in den Knoten gegen mehr "
      "Offenlegung gegenüber einem Unternehmen, mit dem Sie nichts zu tun hatten.",
      "esos proveedores saben qué nombres zarn consulta. La petición viaja por el túnel y les "
      "llega desde el nodo, no desde usted, así que nadie en su país la ve — pero el nodo ya "
      "transporta todo su tráfico, mientras que un proveedor no. Esto cambia menos confianza en "
      "el nodo por más exposición ante una empresa con la que no tenía ninguna relación.",
      "ci dostawcy dowiadują się, jakie nazwy zarn sprawdzasz. Zapytanie idzie tunelem i dociera "
      "do nich z węzła, a nie od Ciebie, więc nikt w Twoim kraju go nie widzi — ale węzeł i tak "
      "przenosi cały Twój ruch, a dostawca dotąd nie. To zamiana mniejszego zaufania do węzła na "
      "większe odsłonięcie przed firmą, z którą nie miałeś nic wspólnego.",
      "tito poskytovatelé se dozvědí, která jména zarn vyhledáváte. Požadavek jde tunelem a "
      "dorazí k nim z uzlu, ne od vás, takže ho nikdo ve vaší zemi nevidí — uzel ale už tak "
      "přenáší veškerý váš provoz, kdežto poskytovatel ne. Je to výměna menší důvěry v uzel za "
      "větší odhalení firmě, se kterou jste neměli nic společného."}},
    {"chain_single_endpoint",
     {"reading pins from the chain via ONE RPC endpoint — no cross-check. That provider alone "
      "cannot impersonate a site (the address still comes from the node), but it can refuse you "
      "one, and it is a single party to trust. Configure a second, independent endpoint to get "
      "the agreement check.",
      "пины читаются из блокчейна через ОДНУ точку RPC — без перекрёстной проверки. Один этот "
      "провайдер не может выдать себя за сайт (адрес по-прежнему приходит от узла), но может "
      "отказать вам в нём, и это единственная сторона, которой приходится доверять. Настройте "
      "вторую, независимую точку, чтобы получить проверку согласия.",
      "Pins werden über EINEN RPC-Endpunkt aus der Blockchain gelesen — ohne Gegenprüfung. Dieser "
      "Anbieter allein kann sich nicht als eine Seite ausgeben (die Adresse kommt weiterhin vom "
      "Knoten), aber er kann Ihnen eine verweigern, und er ist eine einzelne Partei, der Sie "
      "vertrauen müssen. Richten Sie einen zweiten, unabhängigen Endpunkt ein, um die "
      "Übereinstimmungsprüfung zu erhalten.",
      "leyendo los pins de la blockchain a través de UN SOLO punto RPC — sin verificación "
      "cruzada. Ese proveedor por sí solo no puede suplantar un sitio (la dirección sigue "
      "viniendo del nodo), pero sí puede negarle uno, y es una única parte en la que confiar. "
      "Configure un segundo punto independiente para obtener la comprobación de acuerdo.",
      "odczyt pinów z blockchaina przez JEDEN punkt RPC — bez kontroli krzyżowej. Ten dostawca "
      "sam nie może podszyć się pod stronę (adres nadal pochodzi z węzła), ale może Ci jej "
      "odmówić i jest jedyną stroną, której trzeba ufać. Skonfiguruj drugi, niezależny punkt, aby "
      "uzyskać sprawdzanie zgodności.",
      "čtení pinů z blockchainu přes JEDEN bod RPC — bez křížové kontroly. Tento poskytovatel se "
      "sám nemůže vydávat za web (adresa stále přichází z uzlu), ale může vám ho odepřít a je "
      "jedinou stranou, které je třeba důvěřovat. Nastavte druhý, nezávislý bod, abyste získali "
      "kontrolu shody."}},
    {"dropped_zones",
     {"public-suffix filter: dropped {zones} — the authority is not constrained to it "
      "(docs/admin-zone-list.md §3)",
      "фильтр публичных суффиксов: отброшено {zones} — ограничения удостоверяющего центра это не "
      "включают (docs/admin-zone-list.md §3)",
      "Public-Suffix-Filter: {zones} verworfen — die Zertifizierungsstelle wird nicht darauf "
      "beschränkt (docs/admin-zone-list.md §3)",
      "filtro de sufijos públicos: descartado {zones} — la autoridad no queda restringida a ello "
      "(docs/admin-zone-list.md §3)",
      "filtr sufiksów publicznych: odrzucono {zones} — urząd certyfikacji nie jest do tego "
      "ograniczony (docs/admin-zone-list.md §3)",
      "filtr veřejných sufixů: vyřazeno {zones} — certifikační autorita na to není omezena "
      "(docs/admin-zone-list.md §3)"}},
    {"zones_one",
     {" — currently just {zones} —", " — сейчас только {zones} —", " — derzeit nur {zones} —",
      " — actualmente solo {zones} —", " — obecnie tylko {zones} —",
      " — momentálně jen {zones} —"}},
    {"zones_many",
     {" — currently {zones} —", " — сейчас {zones} —", " — derzeit {zones} —",
      " — actualmente {zones} —", " — obecnie {zones} —", " — momentálně {zones} —"}},
    {"zones_and", {"and", "и", "und", "y", "i", "a"}},
};

}  // namespace

// Hands the tag to languageOf and adds no check of its own, so which languages are recognised is
// decided there and not by kLangs. Because say calls this same function, a caller can use it to
// learn the code by which say picks its column. The two can still drift apart: a code that
// languageOf returned but kLangs lacked would come back from here unchanged, while say would
// answer in English. A seventh language therefore needs languageOf, kLangs, both array sizes and
// the rows to be changed together.
std::string ProseLang(std::string_view tag) { return languageOf(tag); }

// Finds the column first and the row second; the two searches do not depend on each other. With
// the code "de", for example, the column is 2, and the key "zones_and" gives "und"; with "cs" the
// column is 5 and the result is "a". The result is an owned copy, so a caller may edit it freely:
// DroppedZonesNote replaces "{zones}" directly in the string it gets, and the table keeps its
// placeholder for the next call. Filling placeholders is left to the caller, since this function
// does not look inside the text.
std::string say(std::string_view key, std::string_view lang) {
  // Reduces the tag before comparing, so callers can pass the language tag as they have it. The
  // comparison below is exact, byte for byte: a raw tag with a region, such as "de-AT", equals
  // none of the entries in kLangs and, without this step, would be answered in English although a
  // German text exists.
  const std::string code = ProseLang(lang);
  // Column 0 is both the starting value and the answer when no code matches, which gives English
  // only because "en" stands first in kLangs. The fallback in the return statement below relies on
  // the same position through p.text[0]. If another language were moved to the front, unmatched
  // languages and empty cells would both switch to it without any error, so "en" has to stay
  // first, here and in the rows.
  std::size_t column = 0;
  // Counts positions instead of walking over the codes, because the position is the result that is
  // needed. The bound comes from kLangs, while the number found is later used to index p.text,
  // which has its own size of six. The index stays in range, 0 to 5, as long as the two sizes are
  // equal; enlarging kLangs alone would let the last code select a cell past the end of the row.
  for (std::size_t i = 0; i < kLangs.size(); ++i) {
    // The loop goes on after a match, which changes nothing while the codes are distinct: for "pl"
    // the column is set once, at i = 4, and i = 5 does not match. If a code were listed twice, the
    // later column would win, whereas among rows with the same key the earlier one wins. For "en"
    // the assignment just repeats the starting value.
    if (kLangs[i] == code) column = i;
  }
  // A plain scan in table order. With unique keys the order of the rows has no effect on the
  // result, so a new row can be placed next to the texts it belongs with. Rows are taken by
  // reference, since each holds seven views and nothing here needs a copy. The scan does not
  // depend on the language, so a key that is found is found for all languages, even where its
  // translation is missing.
  for (const Prose& p : kProse) {
    // Whole keys are compared, including letter case, so keys that share a beginning, such as
    // "consent_limit_head" and "consent_limit_tail", or "needs_import" and "needs_install_again",
    // are not mixed up. There is no partial or nearest match: a key with a stray space or a
    // capital letter passes over every row and ends at the empty result.
    if (p.key != key) continue;
    // The fallback works cell by cell: one missing translation gives English for that text alone,
    // and the other texts stay in the chosen language. Only an empty cell counts as missing; an
    // outdated text is returned as it is. Nothing is trimmed, and the sentence parts rely on that.
    // In English, "may vouch for" can be followed directly by " — currently just {zones} —" and
    // then by " and your browser enforces that limit", each part bringing its own leading space.
    // Trimming here would run the words together.
    return std::string(p.text[column].empty() ? p.text[0] : p.text[column]);
  }
  // Reached when no row has the key, whatever the language. The empty string cannot be told from a
  // row whose chosen and English cells are both empty, and nothing is logged or thrown, so a
  // misspelt key shows up only as text that is absent. In DroppedZonesNote, for instance, an empty
  // template contains no placeholder to replace, and the note would come out empty even though
  // zones were dropped. Callers that must show something have to test for it.
  return {};
}

}  // namespace fenra::authority
