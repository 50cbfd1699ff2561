#include "ui/messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/shared_lock.h"
#include "package/format.h"
#include "package/records.h"
#include "platform/platform.h"
#include "ui/languages.h"

const char PRODUCT_NAME_PLAIN[] = "TROV(R) 2.5 Optimizer(C)";
const char PRODUCT_NAME_SIGNS[] = "TROV\xAE 2.5 Optimizer\xA9";

namespace {

constexpr char16_t PRODUCT_NAME_PLAIN_WIDE[] = u"TROV(R) 2.5 Optimizer(C)";
constexpr char16_t PRODUCT_NAME_SIGNS_WIDE[] = u"TROV\u00AE 2.5 Optimizer\u00A9";
constexpr uint32_t PRODUCT_NAME_CODE_PAGE = 1252;
constexpr char VENDOR[] = "Ostrel";
constexpr char PROGRAM_TITLE_MACRO[] = "%PROGRAMTITLE%";

// The built-in English texts, by message id.  Two blanks follow each full stop inside a
// text.
constexpr const char* ENGLISH[MESSAGE_COUNT] = {
    "Please wait while the file %PROGRAMTITLE% is processed.  Note: Running other applications may increase "
    "processing time.",
    "Processing data ...",
    "Extraction location",
    "Please choose the extraction location:",
    "Please review or change the extraction location:",
    "Information",
    "License Agreement",
    "I agree to the terms of the license.",
    "I do not agree to the terms of the license.",
    "for",
    "The installed RAM (memory) must be at least %SIZE%MB to run this program.  Please try again once you have a "
    "minimum of %SIZE%MB RAM.",
    "Cannot allocate enough memory.  The program has been closed without installing.",
    "There is not enough free disk space on drive %DRIVE% (%SIZE%MB required).",
    "You need %WINVERSION% and up or %WINVERSION% and up to run this program.",
    "You need %WINVERSION% and up to run this program.",
    "Ostrel has detected a corrupt file (checksum error).  The program has been closed without installing.  Please "
    "contact Ostrel to report this problem.",
    "Another instance of this program is already running.  You cannot run multiple instances at the same time.",
    "The extraction failed for an unknown reason.  The program has been closed without installing.  Please contact "
    "Ostrel to report this problem.",
    "If you would like to try to correct this, click '>' below to continue.  Otherwise, click 'X' to cancel.",
};

// The built-in translations of messages 15 and 16, each stored as bytes of the ANSI
// code page of its language, so that it reads correctly where that is the system's
// code page.  The order is the order in which the codes are tried.  A single blank
// separates the sentences.
struct Translation {
    char code[3];                // its code page is the language row's
    const char* corrupt_file;    // message 15
    const char* already_running; // message 16
};
const Translation TRANSLATIONS[] = {
    {"cs",
     // Ostrel 检测到一个损坏的文件（校验和错误）。程序已关闭，未进行安装。请与 Ostrel 联系以报告此问题。
     "Ostrel \xBC\xEC\xB2\xE2\xB5\xBD\xD2\xBB\xB8\xF6\xCB\xF0\xBB\xB5\xB5\xC4\xCE\xC4\xBC\xFE"
     "\xA3\xA8\xD0\xA3\xD1\xE9\xBA\xCD\xB4\xED\xCE\xF3\xA3\xA9\xA1\xA3\xB3\xCC\xD0\xF2\xD2\xD1"
     "\xB9\xD8\xB1\xD5\xA3\xAC\xCE\xB4\xBD\xF8\xD0\xD0\xB0\xB2\xD7\xB0\xA1\xA3\xC7\xEB\xD3\xEB "
     "Ostrel \xC1\xAA\xCF\xB5\xD2\xD4\xB1\xA8\xB8\xE6\xB4\xCB\xCE\xCA\xCC\xE2\xA1\xA3",
     // 此程序的另一个实例已在运行。不能同时运行多个实例。
     "\xB4\xCB\xB3\xCC\xD0\xF2\xB5\xC4\xC1\xED\xD2\xBB\xB8\xF6\xCA\xB5\xC0\xFD\xD2\xD1\xD4\xDA"
     "\xD4\xCB\xD0\xD0\xA1\xA3\xB2\xBB\xC4\xDC\xCD\xAC\xCA\xB1\xD4\xCB\xD0\xD0\xB6\xE0\xB8\xF6"
     "\xCA\xB5\xC0\xFD\xA1\xA3"},
    {"ct",
     // Ostrel 偵測到一個損毀的檔案 (總和檢查碼錯誤)。程式已關閉，未進行安裝。請與 Ostrel 聯絡以回報此問題。
     "Ostrel \xB0\xBB\xB4\xFA\xA8\xEC\xA4\x40\xAD\xD3\xB7\x6C\xB7\xB4\xAA\xBA\xC0\xC9\xAE\xD7 "
     "(\xC1\x60\xA9\x4D\xC0\xCB\xAC\x64\xBD\x58\xBF\xF9\xBB\x7E)\xA1\x43\xB5\x7B\xA6\xA1\xA4\x77"
     "\xC3\xF6\xB3\xAC\xA1\x41\xA5\xBC\xB6\x69\xA6\xE6\xA6\x77\xB8\xCB\xA1\x43\xBD\xD0\xBB\x50 "
     "Ostrel \xC1\x70\xB5\xB8\xA5\x48\xA6\x5E\xB3\xF8\xA6\xB9\xB0\xDD\xC3\x44\xA1\x43",
     // 此程式的另一個執行個體已在執行中。您無法同時執行多個執行個體。
     "\xA6\xB9\xB5\x7B\xA6\xA1\xAA\xBA\xA5\x74\xA4\x40\xAD\xD3\xB0\xF5\xA6\xE6\xAD\xD3\xC5\xE9"
     "\xA4\x77\xA6\x62\xB0\xF5\xA6\xE6\xA4\xA4\xA1\x43\xB1\x7A\xB5\x4C\xAA\x6B\xA6\x50\xAE\xC9"
     "\xB0\xF5\xA6\xE6\xA6\x68\xAD\xD3\xB0\xF5\xA6\xE6\xAD\xD3\xC5\xE9\xA1\x43"},
    {"cz",
     "Software Ostrel rozpoznal po\x9Akozen\xFD soubor (chyba kontroln\xEDho sou\xE8tu). Program "
     "byl ukon\xE8"
     "en bez proveden\xED instalace. Oznamte tento probl\xE9m spole\xE8nosti Ostrel.",
     "Je ji\x9E spu\x9At\xECna jin\xE1 instance tohoto programu. Najednou nelze spustit v\xED"
     "ce instanc\xED."},
    {"da",
     "Ostrel har registreret en fil med fejl (checksum-fejl). Programmet er blevet lukket uden at "
     "v\xE6re blevet installeret. Kontakt Ostrel for at rapportere problemet.",
     "Dette program k\xF8rer allerede. Du kan ikke k\xF8re programmet flere gange samtidigt."},
    {"nl",
     "Ostrel heeft een beschadigd bestand gedetecteerd (fout in de controlesom). Het programma is "
     "gesloten zonder dit te installeren. Neem contact op met Ostrel om dit probleem te melden.",
     "Dit programma wordt al uitgevoerd. Het is niet mogelijk twee versies tegelijkertijd uit te "
     "voeren."},
    {"fi",
     "Ostrel on havainnut vioittuneen tiedoston (tarkistussummavirhe). Ohjelma on suljettu "
     "asentamatta. Ilmoita ongelmasta Ostrel:lle.",
     "Ohjelman toinen kopio on jo k\xE4ynniss\xE4. T\xE4st\xE4 sovelluksesta ei voi "
     "k\xE4ynnist\xE4\xE4 useita kopioita samanaikaisesti."},
    {"fr",
     "Ostrel a d\xE9tect\xE9 un fichier corrompu (checksum error). Le programme a \xE9t\xE9 "
     "ferm\xE9 sans proc\xE9"
     "der \xE0 l'installation. Contactez Ostrel pour signaler ce probl\xE8me.",
     "Une autre instance de ce programme est d\xE9j\xE0 en cours d'ex\xE9"
     "cution. Il n'est pas possible d'ex\xE9"
     "cuter plusieurs instances \xE0 la fois."},
    {"de",
     "Ostrel hat festgestellt, da\xDF die Datei besch\xE4"
     "digt ist (Pr\xFC"
     "fsummen-Fehler). Das Program wurde ohne Installation beendet. Bitte kontaktieren Sie "
     "Ostrel, um von diesem Problem zu berichten.",
     "Es wird bereits eine Instanz dieses Programmes ausgef\xFChrt. Sie k\xF6nnen nicht mehrere "
     "Instanzen gleichzeitig ausf\xFChren."},
    {"el",
     // Το Ostrel εντόπισε ένα κατεστραμμένο αρχείο (σφάλμα αθροίσματος ελέγχου). Το πρόγραμμα έκλεισε χωρίς να γίνει εγκατάσταση. Επικοινωνήστε με την Ostrel για να αναφέρετε αυτό το πρόβλημα.
     "\xD4\xEF Ostrel \xE5\xED\xF4\xFC\xF0\xE9\xF3\xE5 \xDD\xED\xE1 \xEA\xE1\xF4\xE5\xF3\xF4\xF1"
     "\xE1\xEC\xEC\xDD\xED\xEF \xE1\xF1\xF7\xE5\xDF\xEF (\xF3\xF6\xDC\xEB\xEC\xE1 "
     "\xE1\xE8\xF1\xEF\xDF\xF3\xEC\xE1\xF4\xEF\xF2 \xE5\xEB\xDD\xE3\xF7\xEF\xF5). \xD4\xEF "
     "\xF0\xF1\xFC\xE3\xF1\xE1\xEC\xEC\xE1 \xDD\xEA\xEB\xE5\xE9\xF3\xE5 \xF7\xF9\xF1\xDF\xF2 "
     "\xED\xE1 \xE3\xDF\xED\xE5\xE9 \xE5\xE3\xEA\xE1\xF4\xDC\xF3\xF4\xE1\xF3\xE7. "
     "\xC5\xF0\xE9\xEA\xEF\xE9\xED\xF9\xED\xDE\xF3\xF4\xE5 \xEC\xE5 \xF4\xE7\xED Ostrel "
     "\xE3\xE9\xE1 \xED\xE1 \xE1\xED\xE1\xF6\xDD\xF1\xE5\xF4\xE5 \xE1\xF5\xF4\xFC \xF4\xEF "
     "\xF0\xF1\xFC\xE2\xEB\xE7\xEC\xE1.",
     // Μια άλλη παρουσία αυτού του προγράμματος εκτελείται ήδη. Δεν είναι δυνατή η ταυτόχρονη εκτέλεση πολλών παρουσιών.
     "\xCC\xE9\xE1 \xDC\xEB\xEB\xE7 \xF0\xE1\xF1\xEF\xF5\xF3\xDF\xE1 \xE1\xF5\xF4\xEF\xFD "
     "\xF4\xEF\xF5 \xF0\xF1\xEF\xE3\xF1\xDC\xEC\xEC\xE1\xF4\xEF\xF2 \xE5\xEA\xF4\xE5\xEB\xE5\xDF"
     "\xF4\xE1\xE9 \xDE\xE4\xE7. \xC4\xE5\xED \xE5\xDF\xED\xE1\xE9 \xE4\xF5\xED\xE1\xF4\xDE \xE7 "
     "\xF4\xE1\xF5\xF4\xFC\xF7\xF1\xEF\xED\xE7 \xE5\xEA\xF4\xDD\xEB\xE5\xF3\xE7 "
     "\xF0\xEF\xEB\xEB\xFE\xED \xF0\xE1\xF1\xEF\xF5\xF3\xE9\xFE\xED."},
    {"hu",
     "A Ostrel k\xE9sz\xFCl\xE9k egy hib\xE1s f\xE1jlt \xE9szlelt (checksum hiba). A rendszer "
     "telep\xEDt\xE9s n\xE9lk\xFCl bez\xE1rta a programot. Vegye fel a kapcsolatot a Ostrel-val a "
     "probl\xE9ma jelent\xE9se \xE9rdek\xE9"
     "ben.",
     "A program egy m\xE1sik p\xE9ld\xE1nya m\xE1r fut a k\xE9sz\xFCl\xE9ken. A programb\xF3l "
     "egyszerre csak egy p\xE9ld\xE1nyt futtathat."},
    {"it",
     "\xC8 stato rilevato un file danneggiato (errore di checksum). Il programma \xE8 stato "
     "chiuso senza essere installato. Contattare Ostrel per comunicare il problema.",
     "Un'altra istanza di questo programma \xE8 gi\xE0 in esecuzione. Impossibile eseguire pi\xF9 "
     "istanze contemporaneamente."},
    {"ja",
     // Ostrel で破損したファイルが検出されました (チェックサム エラー)。プログラムはインストールされずに終了しました。この問題を Ostrel に報告してください。
     "Ostrel \x82\xC5\x94\x6A\x91\xB9\x82\xB5\x82\xBD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xAA"
     "\x8C\x9F\x8F\x6F\x82\xB3\x82\xEA\x82\xDC\x82\xB5\x82\xBD (\x83\x60\x83\x46\x83\x62\x83\x4E"
     "\x83\x54\x83\x80 \x83\x47\x83\x89\x81\x5B)\x81\x42\x83\x76\x83\x8D\x83\x4F\x83\x89\x83\x80"
     "\x82\xCD\x83\x43\x83\x93\x83\x58\x83\x67\x81\x5B\x83\x8B\x82\xB3\x82\xEA\x82\xB8\x82\xC9"
     "\x8F\x49\x97\xB9\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81\x42\x82\xB1\x82\xCC\x96\xE2\x91\xE8"
     "\x82\xF0 Ostrel \x82\xC9\x95\xF1\x8D\x90\x82\xB5\x82\xC4\x82\xAD\x82\xBE\x82\xB3\x82\xA2"
     "\x81\x42",
     // このプログラムの別のインスタンスが既に実行されています。複数のインスタンスを同時に実行することはできません。
     "\x82\xB1\x82\xCC\x83\x76\x83\x8D\x83\x4F\x83\x89\x83\x80\x82\xCC\x95\xCA\x82\xCC\x83\x43"
     "\x83\x93\x83\x58\x83\x5E\x83\x93\x83\x58\x82\xAA\x8A\xF9\x82\xC9\x8E\xC0\x8D\x73\x82\xB3"
     "\x82\xEA\x82\xC4\x82\xA2\x82\xDC\x82\xB7\x81\x42\x95\xA1\x90\x94\x82\xCC\x83\x43\x83\x93"
     "\x83\x58\x83\x5E\x83\x93\x83\x58\x82\xF0\x93\xAF\x8E\x9E\x82\xC9\x8E\xC0\x8D\x73\x82\xB7"
     "\x82\xE9\x82\xB1\x82\xC6\x82\xCD\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1\x81\x42"},
    {"ko",
     // Ostrel에서 손상된 파일을 발견했습니다(체크섬 오류). 프로그램이 설치되지 않은 상태로 종료되었습니다. 이 문제를 Ostrel에 알려 주십시오.
     "Ostrel\xBF\xA1\xBC\xAD \xBC\xD5\xBB\xF3\xB5\xC8 \xC6\xC4\xC0\xCF\xC0\xBB "
     "\xB9\xDF\xB0\xDF\xC7\xDF\xBD\xC0\xB4\xCF\xB4\xD9(\xC3\xBC\xC5\xA9\xBC\xB6 "
     "\xBF\xC0\xB7\xF9). \xC7\xC1\xB7\xCE\xB1\xD7\xB7\xA5\xC0\xCC \xBC\xB3\xC4\xA1\xB5\xC7\xC1\xF6"
     " \xBE\xCA\xC0\xBA \xBB\xF3\xC5\xC2\xB7\xCE \xC1\xBE\xB7\xE1\xB5\xC7\xBE\xFA\xBD\xC0\xB4\xCF"
     "\xB4\xD9. \xC0\xCC \xB9\xAE\xC1\xA6\xB8\xA6 Ostrel\xBF\xA1 \xBE\xCB\xB7\xC1 "
     "\xC1\xD6\xBD\xCA\xBD\xC3\xBF\xC0.",
     // 이 프로그램의 다른 인스턴스가 이미 실행 중입니다. 여러 인스턴스를 동시에 실행할 수 없습니다.
     "\xC0\xCC \xC7\xC1\xB7\xCE\xB1\xD7\xB7\xA5\xC0\xC7 \xB4\xD9\xB8\xA5 "
     "\xC0\xCE\xBD\xBA\xC5\xCF\xBD\xBA\xB0\xA1 \xC0\xCC\xB9\xCC \xBD\xC7\xC7\xE0 "
     "\xC1\xDF\xC0\xD4\xB4\xCF\xB4\xD9. \xBF\xA9\xB7\xAF \xC0\xCE\xBD\xBA\xC5\xCF\xBD\xBA\xB8\xA6 "
     "\xB5\xBF\xBD\xC3\xBF\xA1 \xBD\xC7\xC7\xE0\xC7\xD2 \xBC\xF6 \xBE\xF8\xBD\xC0\xB4\xCF\xB4\xD9."},
    {"no",
     "Ostrel har oppdaget en \xF8"
     "delagt fil (checksum-feil). Programmet ble lukket uten at det ble installert. Kontakt "
     "Ostrel for \xE5 rapportere dette problemet.",
     "En annen forekomst av dette programmet kj\xF8rer allerede. Du kan ikke kj\xF8re flere "
     "forekomster samtidig."},
    {"pl",
     "Wykryto uszkodzony plik (b\xB3\xB9"
     "d sumy kontrolnej). Program zosta\xB3 zamkni\xEAty. Instalacja nie powiod\xB3"
     "a si\xEA. Skontaktuj si\xEA z firm\xB9 Ostrel, aby zg\xB3osi\xE6 ten problem.",
     "Jest ju\xBF uruchomione inne wyst\xB9pienie tego programu. R\xF3wnoczesne dzia\xB3"
     "anie wi\xEA"
     "cej ni\xBF jednego wyst\xB9pienia nie jest mo\xBFliwe."},
    {"pt",
     "A Ostrel detectou um arquivo corrompido (erro de soma de verifica\xE7\xE3o). O programa foi "
     "fechado sem instalar. Entre em contato com a Ostrel para relatar esse problema.",
     "Outra inst\xE2ncia deste programa j\xE1 est\xE1 em execu\xE7\xE3o. Voc\xEA n\xE3o pode "
     "executar v\xE1rias inst\xE2ncias ao mesmo tempo."},
    {"ru",
     // Ostrel обнаружил повреждённый файл (ошибка контрольной суммы). Программа закрыта без установки. Сообщите об этой проблеме в Ostrel.
     "Ostrel \xEE\xE1\xED\xE0\xF0\xF3\xE6\xE8\xEB \xEF\xEE\xE2\xF0\xE5\xE6\xE4\xB8\xED\xED\xFB\xE9"
     " \xF4\xE0\xE9\xEB (\xEE\xF8\xE8\xE1\xEA\xE0 \xEA\xEE\xED\xF2\xF0\xEE\xEB\xFC\xED\xEE\xE9 "
     "\xF1\xF3\xEC\xEC\xFB). \xCF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE0 \xE7\xE0\xEA\xF0\xFB\xF2\xE0 "
     "\xE1\xE5\xE7 \xF3\xF1\xF2\xE0\xED\xEE\xE2\xEA\xE8. \xD1\xEE\xEE\xE1\xF9\xE8\xF2\xE5 "
     "\xEE\xE1 \xFD\xF2\xEE\xE9 \xEF\xF0\xEE\xE1\xEB\xE5\xEC\xE5 \xE2 Ostrel.",
     // Другой экземпляр этой программы уже запущен. Одновременный запуск нескольких экземпляров невозможен.
     "\xC4\xF0\xF3\xE3\xEE\xE9 \xFD\xEA\xE7\xE5\xEC\xEF\xEB\xFF\xF0 \xFD\xF2\xEE\xE9 "
     "\xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xFB \xF3\xE6\xE5 \xE7\xE0\xEF\xF3\xF9\xE5\xED. "
     "\xCE\xE4\xED\xEE\xE2\xF0\xE5\xEC\xE5\xED\xED\xFB\xE9 \xE7\xE0\xEF\xF3\xF1\xEA "
     "\xED\xE5\xF1\xEA\xEE\xEB\xFC\xEA\xE8\xF5 \xFD\xEA\xE7\xE5\xEC\xEF\xEB\xFF\xF0\xEE\xE2 "
     "\xED\xE5\xE2\xEE\xE7\xEC\xEE\xE6\xE5\xED."},
    {"es",
     "Ostrel ha detectado un archivo corrupto (error de suma de comprobaci\xF3n). El programa se "
     "ha cerrado sin llevar a cabo la instalaci\xF3n. P\xF3ngase en contacto con Ostrel para "
     "informar sobre este problema.",
     "Ya se est\xE1 ejecutando una copia de este programa. No se pueden ejecutar varias copias a "
     "la vez."},
    {"sv",
     "Ostrel uppt\xE4"
     "ckte en korrupt fil (kontrollsummefel). Programmet avslutades utan att installeras. "
     "Kontakta Ostrel f\xF6r att rapportera problemet.",
     "En annan instans av det h\xE4r programmet k\xF6rs redan. Det g\xE5r inte att k\xF6ra flera "
     "instanser samtidigt."},
    {"tr",
     "Ostrel bozuk bir dosya alg\xFDlad\xFD (sa\xF0lama toplam\xFD hatas\xFD). Program, "
     "y\xFCkleme olmaks\xFDz\xFDn kapat\xFDld\xFD. Bu sorunu bildirmek i\xE7in Ostrel'ye "
     "ula\xFE\xFDn.",
     "Bu program\xFDn ba\xFEka bir \xF6rne\xF0i zaten \xE7"
     "al\xFD\xFE\xFDyor. Ayn\xFD anda birden fazla \xF6rne\xF0i \xE7"
     "al\xFD\xFEt\xFDramazs\xFDn\xFDz."},
};


struct MessageCatalogue {
    char ansi[MESSAGE_COUNT + 1][MESSAGE_SLOT]; // the last slot is the window title
    char16_t wide[MESSAGE_COUNT + 1][MESSAGE_SLOT];
};
MessageCatalogue g_catalogue;
constexpr unsigned TITLE_SLOT = MESSAGE_COUNT;

void copy_slot_n(char* slot, const char* text, size_t n) {
    if (n > MESSAGE_SLOT - 1) n = MESSAGE_SLOT - 1;
    memcpy(slot, text, n);
    slot[n] = 0;
}
void copy_slot(char* slot, const char* text) { copy_slot_n(slot, text, strlen(text)); }

// A translation in the form the ANSI text functions show (on Linux, UTF-8); false when
// this system cannot convert it, and the English text stands instead.
bool copy_translation(char* slot, uint32_t code_page, const char* text) {
    return plat_codepage_text(code_page, text, slot, MESSAGE_SLOT) > 0;
}

// The LANG record's entries: length (32 bits), code (4 bytes, zero-padded), then the
// 19 strings.  Returns the strings of the first well-formed entry whose code is code,
// or null.  An entry that is shorter than its head, runs past the record or holds fewer
// than 19 strings ends the walk: nothing after it can be trusted to start where its
// length says.
const uint8_t* find_language_entry(const uint8_t* data, uint32_t size, const char* code) {
    uint32_t pos = 0;
    while (pos < size) {
        if (size - pos < 8) return nullptr;
        const uint32_t length = get_le32(data + pos);
        if (length < 8 || length > size - pos) return nullptr;
        const char* entry_code = reinterpret_cast<const char*>(data + pos + 4);
        if (strnlen(entry_code, 4) == strlen(code) && memcmp(entry_code, code, strlen(code)) == 0) {
            const uint8_t* strings = data + pos + 8;
            const uint32_t n = length - 8;
            unsigned terminators = 0;
            for (uint32_t i = 0; i < n && terminators < MESSAGE_COUNT; i++)
                if (strings[i] == 0) terminators++;
            return terminators < MESSAGE_COUNT ? nullptr : strings;
        }
        pos += length;
    }
    return nullptr;
}

void apply_language_entry(const uint8_t* strings) {
    const char* s = reinterpret_cast<const char*>(strings);
    for (unsigned id = 0; id < MESSAGE_COUNT; id++) {
        const size_t n = strlen(s); // the walk made sure that 19 terminators follow
        if (n) copy_slot_n(g_catalogue.ansi[id], s, n);
        s += n + 1;
    }
}

void apply_language_record() {
    const TaggedRecord* lang = find_record(&g_records, TAG_LANG);
    if (!lang || !lang->data || lang->size == 0) return;
    const uint8_t* strings = find_language_entry(lang->data, lang->size, user_language_code());
    if (!strings) strings = find_language_entry(lang->data, lang->size, "??");
    if (strings) apply_language_entry(strings);
}

// The package's file name without folder and extension.
void program_name(const char* path, char* out, size_t size) {
    out[0] = 0;
    if (!path) return;
    const char* name = path;
    for (const char* p = path; *p; p = plat_char_next(p))
        if (*p == '/' || *p == '\\' || *p == ':') name = p + 1;
    snprintf(out, size, "%s", name);
    if (char* dot = strrchr(out, '.')) *dot = 0;
}

// Appends text to a slot, cut to the slot.
void append_ansi(char* slot, const char* text) {
    const size_t have = strlen(slot);
    copy_slot_n(slot + have, text, std::min(strlen(text), MESSAGE_SLOT - 1 - have));
}

// Appends text to a wide slot, cut to the slot.
void append_wide(char16_t* slot, const char16_t* text) {
    size_t have = 0;
    while (slot[have]) have++;
    while (*text && have < MESSAGE_SLOT - 1) slot[have++] = *text++;
    slot[have] = 0;
}

} // namespace

const char* language_code_for(uint16_t lang_id) {
    for (const LanguageRow& l : LANGUAGE_ROWS)
        for (unsigned i = 0; i < l.id_count; i++)
            if (l.ids[i] == lang_id) return l.code;
    return "en";
}

const char* user_language_code() { return language_code_for(plat_default_lang_id()); }

void init_messages() {
    for (auto& w : g_catalogue.wide) w[0] = 0;
    for (unsigned i = 0; i < MESSAGE_COUNT; i++) copy_slot(g_catalogue.ansi[i], ENGLISH[i]);
    const char* code = user_language_code();
    for (const Translation& t : TRANSLATIONS) {
        if (strcmp(t.code, code) != 0) continue;
        const LanguageRow* language = find_language(t.code);
        const uint32_t code_page = language ? language->code_page : 0;
        if (!code_page || !copy_translation(g_catalogue.ansi[MSG_CORRUPT_FILE], code_page, t.corrupt_file) ||
            !copy_translation(g_catalogue.ansi[MSG_ALREADY_RUNNING], code_page, t.already_running)) {
            copy_slot(g_catalogue.ansi[MSG_CORRUPT_FILE], ENGLISH[MSG_CORRUPT_FILE]);
            copy_slot(g_catalogue.ansi[MSG_ALREADY_RUNNING], ENGLISH[MSG_ALREADY_RUNNING]);
        }
        break;
    }
}

bool replace_macro(char* text, size_t size, const char* macro, const char* value) {
    // A macro starts with "%", which is never part of a double-byte character, so a
    // plain search cannot match inside one.
    char* at = strstr(text, macro);
    if (!at) return false;
    char result[MESSAGE_SLOT * 2];
    snprintf(result, sizeof result, "%.*s%s%s", static_cast<int>(at - text), text, value, at + strlen(macro));
    snprintf(text, size, "%s", result);
    return true;
}

void localize_messages(const char* package_path) {
    apply_language_record();

    char name[260];
    program_name(package_path, name, sizeof name);
    replace_macro(g_catalogue.ansi[MSG_PLEASE_WAIT], MESSAGE_SLOT, PROGRAM_TITLE_MACRO, name);
    replace_macro(g_catalogue.ansi[MSG_RAM_TOO_SMALL], MESSAGE_SLOT, PROGRAM_TITLE_MACRO, name);
    char* title_text = g_catalogue.ansi[TITLE_SLOT];
    title_text[0] = 0;
    for (const char* part : {product_name(), " ", static_cast<const char*>(g_catalogue.ansi[MSG_FOR]), " ", VENDOR, " ",
                             static_cast<const char*>(name)})
        append_ansi(title_text, part);

    // Windows 9x draws no Unicode text: the wide slots stay empty there.
    if (plat_version() & 0x80000000u) return;
    for (unsigned id = 0; id < MESSAGE_COUNT; id++)
        if (g_catalogue.wide[id][0] == 0) plat_ansi_to_wide(g_catalogue.ansi[id], g_catalogue.wide[id], MESSAGE_SLOT);

    char16_t* title = g_catalogue.wide[TITLE_SLOT];
    char16_t part[MESSAGE_SLOT];
    title[0] = 0;
    append_wide(title, plat_multibyte_code_page() ? PRODUCT_NAME_PLAIN_WIDE : PRODUCT_NAME_SIGNS_WIDE);
    append_wide(title, u" ");
    append_wide(title, g_catalogue.wide[MSG_FOR]);
    append_wide(title, u" ");
    plat_ansi_to_wide(VENDOR, part, MESSAGE_SLOT);
    append_wide(title, part);
    append_wide(title, u" ");
    plat_ansi_to_wide(name, part, MESSAGE_SLOT);
    append_wide(title, part);
}

const char* message_text(MessageId id) { return g_catalogue.ansi[id]; }
const char16_t* message_wide(MessageId id) { return g_catalogue.wide[id]; }
const char* window_title() { return g_catalogue.ansi[TITLE_SLOT]; }
const char16_t* window_title_wide() { return g_catalogue.wide[TITLE_SLOT]; }
void set_message_text(MessageId id, const char* text) { copy_slot(g_catalogue.ansi[id], text); }

namespace {

// The product name in the ANSI code page, converted on first use by whichever thread
// shows a message first (the error path may run on any thread).
constinit std::atomic<PlatLock*> g_product_name_lock{nullptr};
char g_product_name_signs[64];
std::atomic<int> g_product_name_state{0};  // 0 not converted yet, 1 converted, -1 failed

}  // namespace

const char* product_name() {
    if (plat_multibyte_code_page()) return PRODUCT_NAME_PLAIN;
    // The signs are Windows-1252 bytes; where the ANSI code page is another (UTF-8 on
    // Linux) they are converted once.  The code page does not change during a run.
    int state = g_product_name_state.load(std::memory_order_acquire);
    if (state == 0) {
        PlatLock* lock = shared_lock(g_product_name_lock);
        plat_lock_enter(lock);
        state = g_product_name_state.load(std::memory_order_relaxed);
        if (state == 0) {
            state = plat_codepage_text(PRODUCT_NAME_CODE_PAGE, PRODUCT_NAME_SIGNS, g_product_name_signs,
                                       sizeof g_product_name_signs) > 0 ? 1 : -1;
            g_product_name_state.store(state, std::memory_order_release);
        }
        plat_lock_leave(lock);
    }
    return state > 0 ? g_product_name_signs : PRODUCT_NAME_PLAIN;
}
